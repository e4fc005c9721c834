#pragma once
// UTF-8 checks shared by the JSON reader and writer.
#include <cstddef>
#include <string_view>

#include "vistrel/core/utf8.hpp"

namespace vistrel::core::detail {

// Length of the well-formed UTF-8 sequence starting at `i` (lead byte >= 0x80), or 0 when the
// bytes there are not one (overlong forms, surrogates, values above U+10FFFF, truncation).
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x80) return 0;
  std::size_t bad = 0;
  return core::utf8_sequence_length(s, i, bad);
}

}  // namespace vistrel::core::detail
