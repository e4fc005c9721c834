#pragma once
// The error value of the accessibility layer.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vistrel::a11y {

enum class A11yErrorKind : std::uint8_t {
  fixture,      // a scripted backend fixture that cannot be used
  backend,      // no usable accessibility backend (bad setting, bus unreachable)
  walk,         // a walk that failed inside (never produced by the walk itself)
};

std::string_view a11y_error_kind_name(A11yErrorKind kind);

struct A11yError {
  A11yErrorKind kind = A11yErrorKind::walk;
  std::string context;  // file, backend or app the error concerns
  std::string message;

  // "<context>: <message>", or the message alone without context.
  std::string display() const;
};

template <class T>
using A11yResult = std::expected<T, A11yError>;

}  // namespace vistrel::a11y

template <>
struct fmt::formatter<vistrel::a11y::A11yError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vistrel::a11y::A11yError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
