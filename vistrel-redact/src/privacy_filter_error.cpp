#include "vistrel/redact/privacy_filter_error.hpp"

#include <fmt/format.h>

namespace vistrel::redact {

std::string to_string(const PrivacyFilterError& error) {
  struct Show {
    std::string operator()(const PrivacyFilterError::RequestFailed& e) const {
      return "privacy filter request failed: " + e.text;
    }
    std::string operator()(const PrivacyFilterError::BadStatus& e) const {
      if (e.reason.empty()) return fmt::format("privacy filter returned status: {}", e.code);
      return fmt::format("privacy filter returned status: {} {}", e.code, e.reason);
    }
    std::string operator()(const PrivacyFilterError::AttestationFailed& e) const {
      return "privacy filter attestation failed: " + e.detail;
    }
  };
  return std::visit(Show{}, error.kind);
}

}  // namespace vistrel::redact
