#include "vistrel/redact/tinfoil.hpp"

#include "vistrel/runtime/task.hpp"

namespace vistrel::redact {

TinfoilRedactor::TinfoilRedactor(std::unique_ptr<EnclaveSession> session, std::vector<std::string> labels,
                                 std::chrono::milliseconds timeout)
    : session_(std::move(session)), labels_(std::move(labels)), timeout_(timeout) {}

std::shared_ptr<TinfoilRedactor> TinfoilRedactor::create(TinfoilConfig config, const core::EnvReader& env,
                                                         std::shared_ptr<EnclaveAttestor> attestor,
                                                         std::shared_ptr<runtime::Clock> clock) {
  EnclaveOverrides given{config.enclave, config.repo, config.api_key};
  auto session =
      std::make_unique<EnclaveSession>(resolve_enclave_settings(env, given), std::move(attestor), std::move(clock));
  return std::shared_ptr<TinfoilRedactor>(new TinfoilRedactor(std::move(session), std::move(config.labels),
                                                              config.timeout.value_or(std::chrono::seconds(60))));
}

std::expected<std::vector<RedactionOutput>, RedactError> TinfoilRedactor::redact_batch_blocking(
    const std::vector<std::string>& texts) {
  std::vector<RedactionOutput> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    if (count_chars(text) < kMinFilteredChars) {
      out.push_back(RedactionOutput{text, text, {}});
      continue;
    }
    auto r = session_->filter(text, timeout_, labels_);
    if (!r) {
      const FilterFailure& f = r.error();
      switch (f.kind) {
        case FilterFailure::Kind::attestation:
          return std::unexpected(RedactError{RedactError::Runtime{f.message}, {}});
        case FilterFailure::Kind::status:
          return std::unexpected(
              RedactError{RedactError::HttpStatus{static_cast<std::uint16_t>(f.status), f.body}, {}});
        case FilterFailure::Kind::no_host:
        case FilterFailure::Kind::transport:
        case FilterFailure::Kind::decode:
          return std::unexpected(RedactError{RedactError::Http{f.message}, {}});
      }
    }
    out.push_back(RedactionOutput{text, std::move(*r), {}});
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> TinfoilRedactor::redact_batch(
    std::vector<std::string> texts) {
  if (texts.empty()) co_return std::vector<RedactionOutput>{};
  auto job = [this, &texts] { return redact_batch_blocking(texts); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace vistrel::redact
