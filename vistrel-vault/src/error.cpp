#include "vistrel/vault/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vistrel::vault {

VaultError VaultError::io(int err) {
  std::error_code code(err, std::generic_category());
  return {VaultErrorKind::Io, code.message(), code};
}

namespace {

std::string bare_text(const VaultError& e) {
  const std::string& message = e.message;
  switch (e.kind) {
    case VaultErrorKind::NotSetUp:
      return "vault is not set up \u2014 run setup first";
    case VaultErrorKind::AlreadyLocked:
      return "vault is already locked";
    case VaultErrorKind::AlreadyUnlocked:
      return "vault is already unlocked";
    case VaultErrorKind::WrongPassword:
      return "wrong password";
    case VaultErrorKind::Crypto:
      return fmt::format("crypto error: {}", message);
    case VaultErrorKind::Io:
      return fmt::format("io error: {}", message);
    case VaultErrorKind::Other:
      return message;
  }
  return message;
}

}  // namespace

std::string VaultError::to_string() const {
  std::string text = bare_text(*this);
  return context.empty() ? text : context + ": " + text;
}

std::string_view kind_name(VaultErrorKind kind) noexcept {
  switch (kind) {
    case VaultErrorKind::NotSetUp:
      return "NotSetUp";
    case VaultErrorKind::AlreadyLocked:
      return "AlreadyLocked";
    case VaultErrorKind::AlreadyUnlocked:
      return "AlreadyUnlocked";
    case VaultErrorKind::WrongPassword:
      return "WrongPassword";
    case VaultErrorKind::Crypto:
      return "Crypto";
    case VaultErrorKind::Io:
      return "Io";
    case VaultErrorKind::Other:
      return "Other";
  }
  return "Other";
}

}  // namespace vistrel::vault
