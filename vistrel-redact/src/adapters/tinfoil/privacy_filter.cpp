#include "vistrel/redact/privacy_filter.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "vistrel/core/http_client.hpp"
#include "vistrel/redact/validators.hpp"

namespace vistrel::redact {

namespace {

PrivacyFilterError to_filter_error(const FilterFailure& f) {
  switch (f.kind) {
    case FilterFailure::Kind::attestation:
      return {PrivacyFilterError::AttestationFailed{f.message}};
    case FilterFailure::Kind::status:
      return {PrivacyFilterError::BadStatus{static_cast<std::uint16_t>(f.status),
                                            std::string(core::standard_reason_phrase(f.status))}};
    case FilterFailure::Kind::no_host:
    case FilterFailure::Kind::transport:
    case FilterFailure::Kind::decode:
      break;
  }
  return {PrivacyFilterError::RequestFailed{f.message}};
}

std::string digest_key(std::string_view text) {
  const auto d = sha256(text);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

PrivacyFilterClient::PrivacyFilterClient(std::unique_ptr<EnclaveSession> session, std::shared_ptr<runtime::Clock> clock)
    : session_(std::move(session)), cache_(kCacheEntries, kCacheTtl, std::move(clock)) {}

std::shared_ptr<PrivacyFilterClient> PrivacyFilterClient::create(const core::EnvReader& env,
                                                                 std::shared_ptr<EnclaveAttestor> attestor,
                                                                 std::shared_ptr<runtime::Clock> clock) {
  if (!clock) clock = runtime::real_clock();
  auto session = std::make_unique<EnclaveSession>(resolve_enclave_settings(env), std::move(attestor), clock);
  return std::shared_ptr<PrivacyFilterClient>(new PrivacyFilterClient(std::move(session), std::move(clock)));
}

std::expected<std::string, PrivacyFilterError> PrivacyFilterClient::filter(std::string_view text) {
  if (count_chars(text) < kMinFilteredChars) return std::string(text);
  std::string key = digest_key(text);
  if (auto hit = cache_.get(key)) return std::move(*hit);
  auto r = session_->filter(text, kRequestTimeout, {});
  if (!r) return std::unexpected(to_filter_error(r.error()));
  cache_.insert(std::move(key), *r);
  return std::move(*r);
}

std::expected<std::vector<std::string>, PrivacyFilterError> PrivacyFilterClient::filter_all(
    const std::vector<std::string>& texts) {
  std::vector<std::optional<std::expected<std::string, PrivacyFilterError>>> results(texts.size());
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (count_chars(texts[i]) < kMinFilteredChars) {
      results[i] = texts[i];
    } else {
      pending.push_back(i);
    }
  }
  // All at once, up to a bound: a page can hold hundreds of texts.
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    const std::size_t n = std::min(pending.size(), kMaxConcurrentRequests);
    for (std::size_t w = 0; w < n; ++w) {
      workers.emplace_back([&] {
        for (std::size_t k = next++; k < pending.size(); k = next++) results[pending[k]] = filter(texts[pending[k]]);
      });
    }
  }
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (auto& r : results) {
    if (!*r) return std::unexpected(std::move(r->error()));
    out.push_back(std::move(**r));
  }
  return out;
}

std::expected<std::string, PrivacyFilterError> remote_privacy_filter(PrivacyFilterClient& client,
                                                                     std::string_view text) {
  return client.filter(text);
}

}  // namespace vistrel::redact
