#pragma once
// A failed call to the remote privacy filter, shown to logs and callers as one line.
#include <cstdint>
#include <string>
#include <variant>

namespace vistrel::redact {

struct PrivacyFilterError {
  // The HTTP request itself failed; `text` is the transport error's own text.
  struct RequestFailed {
    std::string text;
    friend bool operator==(const RequestFailed&, const RequestFailed&) = default;
  };
  // The service answered with a status other than success.
  struct BadStatus {
    std::uint16_t code = 0;
    std::string reason;  // the reason phrase, e.g. "Service Unavailable"; may be empty
    friend bool operator==(const BadStatus&, const BadStatus&) = default;
  };
  // The enclave's attestation could not be verified.
  struct AttestationFailed {
    std::string detail;
    friend bool operator==(const AttestationFailed&, const AttestationFailed&) = default;
  };

  std::variant<RequestFailed, BadStatus, AttestationFailed> kind;
  friend bool operator==(const PrivacyFilterError&, const PrivacyFilterError&) = default;
};

// "privacy filter request failed: {text}", "privacy filter returned status: {code} {reason}",
// "privacy filter attestation failed: {detail}"; no trailing newline.
std::string to_string(const PrivacyFilterError& error);

}  // namespace vistrel::redact
