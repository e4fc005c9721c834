#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::secrets {

enum class SecretsErrorKind : std::uint8_t {
  io,        // a file or folder operation failed
  keychain,  // the store key is not available (not found, denied, unavailable)
  crypto,    // sealing or opening failed
  format,    // a file or value is not in the expected form
  database,  // a statement of the secret store failed
};

// `message` says what was being done ("reading /x/store.bin"); `cause` is the underlying fault, if
// any; `context` is what a caller further up was doing (empty unless one adds it). None ever holds
// a secret or key byte.
struct SecretsError {
  SecretsErrorKind kind = SecretsErrorKind::io;
  std::string message;
  std::optional<std::string> cause;
  std::string context;

  // "[context: ]message: cause", or without the cause.
  std::string to_string() const {
    std::string text = cause ? message + ": " + *cause : message;
    return context.empty() ? text : context + ": " + text;
  }

  static SecretsError make(SecretsErrorKind kind, std::string message, std::optional<std::string> cause = {}) {
    return SecretsError{kind, std::move(message), std::move(cause)};
  }
  // Wraps another error as the cause of a new message.
  SecretsError wrap(std::string outer) const { return SecretsError{kind, std::move(outer), to_string()}; }
};

inline std::string_view kind_name(SecretsErrorKind kind) {
  switch (kind) {
    case SecretsErrorKind::io:
      return "io";
    case SecretsErrorKind::keychain:
      return "keychain";
    case SecretsErrorKind::crypto:
      return "crypto";
    case SecretsErrorKind::format:
      return "format";
    case SecretsErrorKind::database:
      return "database";
  }
  return "io";
}

static_assert(runtime::ComponentError<SecretsError>);

}  // namespace vistrel::secrets
