#pragma once
// UTF-8 checks shared by the JSON reader and writer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Index of the first byte at or after `i` that a JSON string cannot carry as it is: '"', '\\',
// a control byte (< 0x20) or the lead of a multi-byte sequence (>= 0x80); s.size() when none.
// Text is checked eight bytes at a time, since most string content needs no attention.
inline std::size_t json_plain_run_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const char* p = s.data();
  const std::size_t n = s.size();
  for (;;) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t q = w ^ (ones * '"');
      const std::uint64_t b = w ^ (ones * '\\');
      // A set high bit marks a byte that may need attention (borrows can add false marks
      // above a true one, never hide one); the byte loop below decides.
      const std::uint64_t mark = ((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b) | w;
      if ((mark & highs) != 0) break;
      i += 8;
    }
    const std::size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
    }
    if (i >= n) return n;
  }
}

}  // namespace vistrel::core::detail
