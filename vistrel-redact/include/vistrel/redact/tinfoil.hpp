#pragma once
// The enclave redactor: a PiiRedactor that sends each text through the attested enclave's
// filter exchange and takes back the filtered text (no spans).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/redact/enclave.hpp"
#include "vistrel/redact/redaction.hpp"

namespace vistrel::redact {

struct TinfoilConfig {
  std::optional<std::string> enclave;
  std::optional<std::string> repo;
  std::optional<std::string> api_key;
  std::vector<std::string> labels;
  std::optional<std::chrono::milliseconds> timeout;  // 60 s when absent
};

class TinfoilRedactor final : public PiiRedactor {
 public:
  // Never fails and touches no network. `attestor` null: the pinned-TLS attestor over the
  // resolved CA file and pin.
  static std::shared_ptr<TinfoilRedactor> create(TinfoilConfig config, const core::EnvReader& env,
                                                 std::shared_ptr<EnclaveAttestor> attestor = nullptr,
                                                 std::shared_ptr<runtime::Clock> clock = nullptr);

  std::string_view name() const override { return "tinfoil"; }
  std::uint32_t version() const override { return 1; }
  boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> redact_batch(
      std::vector<std::string> texts) override;

  // The same, on the calling thread.
  std::expected<std::vector<RedactionOutput>, RedactError> redact_batch_blocking(const std::vector<std::string>& texts);
  EnclaveSession& session() { return *session_; }

 private:
  TinfoilRedactor(std::unique_ptr<EnclaveSession> session, std::vector<std::string> labels,
                  std::chrono::milliseconds timeout);
  std::unique_ptr<EnclaveSession> session_;
  std::vector<std::string> labels_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vistrel::redact
