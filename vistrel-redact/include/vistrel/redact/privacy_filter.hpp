#pragma once
// The search-result privacy filter: texts of a search page go through the enclave's filter
// exchange (5 s per request) before the answer leaves the engine, with a cache of 2000 filtered
// texts kept for an hour under the SHA-256 of the text.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vistrel/core/expiring_cache.hpp"
#include "vistrel/redact/enclave.hpp"
#include "vistrel/redact/privacy_filter_error.hpp"

namespace vistrel::redact {

class PrivacyFilterClient {
 public:
  static constexpr std::size_t kCacheEntries = 2000;
  static constexpr std::chrono::seconds kCacheTtl{3600};
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};
  static constexpr std::size_t kMaxConcurrentRequests = 16;

  // Reads the environment once; touches no network.
  static std::shared_ptr<PrivacyFilterClient> create(const core::EnvReader& env,
                                                     std::shared_ptr<EnclaveAttestor> attestor = nullptr,
                                                     std::shared_ptr<runtime::Clock> clock = nullptr);

  // One text; blocking. Texts under 8 characters come back as they are.
  std::expected<std::string, PrivacyFilterError> filter(std::string_view text);
  // All texts, concurrently (up to 16 requests at a time), in order; the first failure fails the
  // whole list. Blocking.
  std::expected<std::vector<std::string>, PrivacyFilterError> filter_all(const std::vector<std::string>& texts);

  EnclaveSession& session() { return *session_; }
  std::size_t cache_size() const { return cache_.size(); }

 private:
  PrivacyFilterClient(std::unique_ptr<EnclaveSession> session, std::shared_ptr<runtime::Clock> clock);
  std::unique_ptr<EnclaveSession> session_;
  core::ExpiringCache<std::string> cache_;
};

// What the search route calls per text.
std::expected<std::string, PrivacyFilterError> remote_privacy_filter(PrivacyFilterClient& client,
                                                                     std::string_view text);

}  // namespace vistrel::redact
