#include "vistrel/screen/utils.hpp"

namespace vistrel::screen {

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {
// Decodes one UTF-8 character; a malformed byte decodes as U+FFFD of length 1.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  len = 1;
  if (b0 < 0x80) return b0;
  if ((b0 & 0xE0) == 0xC0 && cont(1) >= 0) {
    len = 2;
    return (char32_t{b0 & 0x1Fu} << 6) | static_cast<char32_t>(cont(1));
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) >= 0 && cont(2) >= 0) {
    len = 3;
    return (char32_t{b0 & 0x0Fu} << 12) | (static_cast<char32_t>(cont(1)) << 6) | static_cast<char32_t>(cont(2));
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) >= 0 && cont(2) >= 0 && cont(3) >= 0) {
    len = 4;
    return (char32_t{b0 & 0x07u} << 18) | (static_cast<char32_t>(cont(1)) << 12) |
           (static_cast<char32_t>(cont(2)) << 6) | static_cast<char32_t>(cont(3));
  }
  return 0xFFFD;
}
}  // namespace

std::vector<TextWord> split_unicode_words(std::string_view text) {
  std::vector<TextWord> out;
  std::size_t i = 0, u16 = 0;
  bool in_word = false;
  std::size_t word_byte = 0, word_u16 = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const char32_t c = decode(text, i, len);
    const bool ws = is_unicode_white_space(c);
    if (ws && in_word) {
      out.push_back({text.substr(word_byte, i - word_byte), word_u16, u16 - word_u16});
      in_word = false;
    } else if (!ws && !in_word) {
      in_word = true;
      word_byte = i;
      word_u16 = u16;
    }
    u16 += c >= 0x10000 ? 2 : 1;
    i += len;
  }
  if (in_word) out.push_back({text.substr(word_byte), word_u16, u16 - word_u16});
  return out;
}

}  // namespace vistrel::screen
