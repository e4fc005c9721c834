#pragma once
// Cuts of reply bodies for logs and error texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace vistrel::audio::transcription {

// At most `max_bytes` bytes of valid UTF-8 text, ending on a character boundary.
inline std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

}  // namespace vistrel::audio::transcription
