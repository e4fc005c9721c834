#pragma once
// Shared checks of the wire fuzz targets: a failed check aborts with the reason, so libFuzzer
// keeps the input as a crash.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vistrel::engine::api::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "check failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// " at line L column C" closes every reader message.
inline bool ends_with_position(std::string_view text) {
  const auto at = text.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + 9);
  const auto digits = [&rest] {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || !rest.starts_with(" column ")) return false;
  rest.remove_prefix(8);
  return digits() && rest.empty();
}

}  // namespace vistrel::engine::api::fuzz
