#include "vistrel/audio/transcription/text_utils.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vistrel/core/window_pattern.hpp"

namespace vistrel::audio {
namespace {

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

struct Word {
  std::string normalized;
  std::size_t token = 0;  // index among the input's white-space tokens
};

std::vector<Word> words_of(const std::vector<std::string_view>& tokens) {
  std::vector<Word> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string w = normalize_transcript_word(tokens[i]);
    if (!w.empty()) out.push_back({std::move(w), i});
  }
  return out;
}

std::string join(const std::vector<std::string_view>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < tokens.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out.append(tokens[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t start = -1;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space) {
      if (start >= 0)
        out.emplace_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.emplace_back(text.substr(static_cast<std::size_t>(start)));
  return out;
}

std::string normalize_transcript_word(std::string_view word) {
  std::string lowered = core::window_text_lower(word);
  std::erase_if(lowered, [](char c) { return is_ascii_punctuation(static_cast<unsigned char>(c)); });
  return lowered;
}

std::optional<std::pair<std::string, std::string>> trim_transcript_overlap(std::string_view previous,
                                                                           std::string_view current) {
  const auto prev_tokens = split_unicode_whitespace(previous);
  const auto cur_tokens = split_unicode_whitespace(current);
  const auto p = words_of(prev_tokens);
  const auto c = words_of(cur_tokens);
  for (std::size_t k = std::min(p.size(), c.size()); k >= 1; --k) {
    const std::size_t off = p.size() - k;
    bool same = true;
    for (std::size_t j = 0; j < k && same; ++j) same = p[off + j].normalized == c[j].normalized;
    if (!same) continue;
    return std::pair{join(prev_tokens, 0, p[off].token), join(cur_tokens, c[k - 1].token + 1, cur_tokens.size())};
  }
  return std::nullopt;
}

}  // namespace vistrel::audio
