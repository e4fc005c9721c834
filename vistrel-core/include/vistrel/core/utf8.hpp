#pragma once
// UTF-8 checks on raw bytes (file contents, environment values, file names).
#include <cstddef>
#include <string>
#include <string_view>

namespace vistrel::core {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Length of the well-formed sequence starting at `i` (1 for ASCII), or 0 when the bytes there are
// not one; then `bad` holds the length of the maximal invalid subpart (0 past the end).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t& bad) noexcept;

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vistrel::core
