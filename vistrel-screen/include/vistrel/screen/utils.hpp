#pragma once
// Text helpers of the screen layer.
#include <cstddef>
#include <string_view>
#include <vector>

namespace vistrel::screen {

// Unicode White_Space (tab..CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t c) noexcept;

struct TextWord {
  std::string_view text;         // the word's UTF-8 bytes
  std::size_t utf16_start = 0;   // offset within the whole text, in UTF-16 code units
  std::size_t utf16_length = 0;  // a character outside the BMP counts 2
};

// Maximal runs of non-white-space characters, in order; never empty words.
std::vector<TextWord> split_unicode_words(std::string_view text);

}  // namespace vistrel::screen
