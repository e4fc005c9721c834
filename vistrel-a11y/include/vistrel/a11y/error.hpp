#pragma once
// The error value of the accessibility layer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::a11y {

enum class A11yErrorKind : std::uint8_t {
  fixture,  // a scripted backend fixture that cannot be used
  backend,  // no usable accessibility backend (bad setting, bus unreachable)
  walk,     // a walk that failed inside (never produced by the walk itself)
};

std::string_view kind_name(A11yErrorKind kind);

struct A11yError {
  A11yErrorKind kind = A11yErrorKind::walk;
  std::string context;  // file, backend or app the error concerns
  std::string message;

  // "<context>: <message>", or the message alone without context.
  std::string to_string() const;
};

static_assert(runtime::ComponentError<A11yError>);

template <class T>
using A11yResult = std::expected<T, A11yError>;

}  // namespace vistrel::a11y
