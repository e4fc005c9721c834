#pragma once
// The filter exchange with the attested privacy-filter enclave, shared by the enclave redactor
// and the search privacy filter.
//
// Before any text leaves the machine an `EnclaveAttestor` proves who the enclave is and hands
// out a client pinned to it. The shipped attestor verifies TLS (system CAs plus a configured CA
// file), pins the enclave's public key and asks the enclave which build it runs. Without a pin
// nothing is sent. An `EnclaveSession` keeps one attested client for up to 12 hours and drops
// it when a request shows the enclave's identity changed.
//
// Calls block (HTTP): from async code run them on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::redact {

// Where the enclave is and how to trust it. Resolution, for every user alike:
//   host: VISTREL_PRIVACY_FILTER_ENCLAVE, VISTREL_PRIVACY_FILTER_URL, TINFOIL_BASE_URL, else the
//         built-in host (a build setting; empty unless a build names one); "https://" or
//         "http://" and any path are stripped;
//   key:  VISTREL_PRIVACY_FILTER_API_KEY, then TINFOIL_API_KEY (the engine's own API key is never
//         read here: it never leaves the machine);
//   repo: VISTREL_PRIVACY_FILTER_REPO, else "vistrel/privacy-filter";
//   trust: VISTREL_PRIVACY_FILTER_CA_FILE, VISTREL_PRIVACY_FILTER_PIN ("sha256//<base64>").
// A variable that is unset or not UTF-8 counts as absent; a set but empty one is used.
struct EnclaveSettings {
  std::string host;
  bool host_configured = false;  // false: no variable and no built-in host
  std::string repo;
  std::optional<std::string> api_key;
  std::string ca_file;
  std::string pin;
};

struct EnclaveOverrides {  // a caller's own values win over the environment
  std::optional<std::string> enclave;
  std::optional<std::string> repo;
  std::optional<std::string> api_key;
};

EnclaveSettings resolve_enclave_settings(const core::EnvReader& env, const EnclaveOverrides& given = {});
// "https://h:1/x" -> "h:1".
std::string enclave_host_of(std::string_view text);
// The built-in host of this build ("" when none).
std::string_view builtin_enclave_host();

// A client whose connections go only to the attested enclave.
class EnclaveClient {
 public:
  virtual ~EnclaveClient() = default;
  // A transport failure's message holds "Certificate fingerprint mismatch" when the enclave's
  // key is not the pinned one.
  virtual std::expected<core::HttpResponse, core::HttpClientError> send(core::HttpRequest request) = 0;
};

class EnclaveAttestor {
 public:
  virtual ~EnclaveAttestor() = default;
  // Verifies the enclave at `host` runs `repo`; the error is the displayable cause.
  virtual std::expected<std::shared_ptr<EnclaveClient>, std::string> attest(const std::string& host,
                                                                            const std::string& repo) = 0;
};

// TLS verification, a pinned key and GET https://{host}/attestation answering {"repo": repo}.
class PinnedTlsAttestor final : public EnclaveAttestor {
 public:
  PinnedTlsAttestor(std::string ca_file, std::string pin, std::shared_ptr<core::HttpClient> http = nullptr);
  std::expected<std::shared_ptr<EnclaveClient>, std::string> attest(const std::string& host,
                                                                    const std::string& repo) override;

 private:
  std::string ca_file_;
  std::string pin_;
  std::shared_ptr<core::HttpClient> http_;
};

// Why one filter call failed.
struct FilterFailure {
  enum class Kind : std::uint8_t { no_host, attestation, transport, status, decode };
  Kind kind = Kind::transport;
  std::string message;  // cause text (transport, attestation, decode)
  long status = 0;      // status only
  std::string body;     // status only
};

// One attested client slot and the POST /filter exchange over it.
class EnclaveSession {
 public:
  static constexpr std::chrono::seconds kClientLifetime{43'200};

  EnclaveSession(EnclaveSettings settings, std::shared_ptr<EnclaveAttestor> attestor,
                 std::shared_ptr<runtime::Clock> clock = nullptr);

  // The filtered text of `text` ("redacted" of the answer).
  std::expected<std::string, FilterFailure> filter(std::string_view text, std::chrono::milliseconds timeout,
                                                   const std::vector<std::string>& labels);
  const EnclaveSettings& settings() const { return settings_; }
  // The authorization header value, when a usable key was found.
  const std::optional<std::string>& authorization() const { return authorization_; }
  std::uint64_t attestations() const { return attestations_.load(); }

 private:
  std::expected<std::shared_ptr<EnclaveClient>, FilterFailure> client();
  void invalidate();

  EnclaveSettings settings_;
  std::shared_ptr<EnclaveAttestor> attestor_;
  std::shared_ptr<runtime::Clock> clock_;
  std::optional<std::string> authorization_;
  struct Slot {
    std::shared_ptr<EnclaveClient> client;
    runtime::Instant created{};
  };
  mutable std::shared_mutex slot_mutex_;
  std::optional<Slot> slot_;
  std::mutex refresh_mutex_;  // one attestation at a time; waiters re-check the slot
  std::atomic<std::uint64_t> attestations_{0};
};

// Texts shorter than this many characters (code points) are never sent.
inline constexpr std::size_t kMinFilteredChars = 8;
std::size_t count_chars(std::string_view text);

}  // namespace vistrel::redact
