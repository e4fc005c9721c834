#pragma once
// The vault's error value. The file primitives raise only `Crypto` and `Io`; the manager
// raises the rest.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::vault {

enum class VaultErrorKind : std::uint8_t {
  NotSetUp,
  AlreadyLocked,
  AlreadyUnlocked,
  WrongPassword,
  Crypto,
  Io,
  Other,
};

struct VaultError {
  VaultErrorKind kind = VaultErrorKind::Other;
  // Crypto / Other: the text. Io: the operating system's text, or "failed to fill whole buffer"
  // and "failed to write whole buffer".
  std::string message;
  // Io only: the error number, when there was one (end of file has none).
  std::error_code code;
  std::string context;  // what the caller was doing; never set by the vault itself

  static VaultError not_set_up() { return {VaultErrorKind::NotSetUp, {}, {}}; }
  static VaultError already_locked() { return {VaultErrorKind::AlreadyLocked, {}, {}}; }
  static VaultError already_unlocked() { return {VaultErrorKind::AlreadyUnlocked, {}, {}}; }
  static VaultError wrong_password() { return {VaultErrorKind::WrongPassword, {}, {}}; }
  static VaultError crypto(std::string text) { return {VaultErrorKind::Crypto, std::move(text), {}}; }
  static VaultError other(std::string text) { return {VaultErrorKind::Other, std::move(text), {}}; }
  static VaultError io(int err);  // from errno
  static VaultError io_eof() { return {VaultErrorKind::Io, "failed to fill whole buffer", {}}; }
  static VaultError io_write_zero() { return {VaultErrorKind::Io, "failed to write whole buffer", {}}; }

  // "vault is not set up — run setup first", ..., "crypto error: {}", "io error: {}", or the text;
  // after "<context>: " when there is a context.
  std::string to_string() const;
};

std::string_view kind_name(VaultErrorKind kind) noexcept;

static_assert(runtime::ComponentError<VaultError>);

}  // namespace vistrel::vault
