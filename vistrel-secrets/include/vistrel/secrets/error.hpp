#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::secrets {

enum class SecretsErrorKind : std::uint8_t {
  io,        // a file or folder operation failed
  keychain,  // the store key is not available (not found, denied, unavailable)
  crypto,    // sealing or opening failed
  format,    // a file or value is not in the expected form
  database,  // a statement of the secret store failed
};

// `message` is the context ("reading /x/store.bin"); `cause` the underlying fault, if any.
// Neither ever holds a secret or key byte.
struct SecretsError {
  SecretsErrorKind kind = SecretsErrorKind::io;
  std::string message;
  std::optional<std::string> cause;

  // "message: cause", or the message alone.
  std::string to_string() const { return cause ? message + ": " + *cause : message; }

  static SecretsError make(SecretsErrorKind kind, std::string message, std::optional<std::string> cause = {}) {
    return SecretsError{kind, std::move(message), std::move(cause)};
  }
  // Wraps another error as the cause of a new context.
  SecretsError wrap(std::string context) const { return SecretsError{kind, std::move(context), to_string()}; }
};

}  // namespace vistrel::secrets
