#pragma once
// UTF-8 checks on raw bytes (file contents, environment values, file names).
#include <string>
#include <string_view>

namespace vistrel::core {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vistrel::core
