#include "vistrel/core/window_pattern.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vistrel::core {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; malformed bytes decode as themselves (never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      len = 2;
      return (char32_t{b0 & 0x1Fu} << 6) | static_cast<char32_t>(c1);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      len = 3;
      return (char32_t{b0 & 0x0Fu} << 12) | (static_cast<char32_t>(c1) << 6) | static_cast<char32_t>(c2);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      len = 4;
      return (char32_t{b0 & 0x07u} << 18) | (static_cast<char32_t>(c1) << 12) | (static_cast<char32_t>(c2) << 6) |
             static_cast<char32_t>(c3);
    }
  }
  len = 1;
  return 0xFFFD;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  // Walk forward remembering the end of the last non-space character.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = decode_at(text, i, len);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string window_text_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::vector<WindowPattern> compile_window_patterns(const std::vector<std::string>& texts) {
  std::vector<WindowPattern> out;
  out.reserve(texts.size());
  for (const auto& raw : texts) {
    const std::string_view t = trim_unicode_whitespace(raw);
    if (t.empty()) continue;
    const auto sep = t.find("::");
    if (sep == std::string_view::npos) {
      out.push_back({window_text_lower(t), std::nullopt});
      continue;
    }
    std::string app = window_text_lower(trim_unicode_whitespace(t.substr(0, sep)));
    std::string win = window_text_lower(trim_unicode_whitespace(t.substr(sep + 2)));
    if (!app.empty()) {
      out.push_back({std::move(win), std::move(app)});
    } else if (!win.empty()) {
      out.push_back({std::move(win), std::nullopt});
    }
  }
  return out;
}

bool window_matches_any_pattern(const std::vector<WindowPattern>& patterns, std::string_view app,
                                std::string_view title) {
  for (const auto& p : patterns) {
    if (p.app) {
      if (contains(app, *p.app) && (p.text.empty() || contains(title, p.text))) return true;
    } else if (!p.text.empty() && (contains(app, p.text) || contains(title, p.text))) {
      return true;
    }
  }
  return false;
}

bool window_passes_include_patterns(const std::vector<WindowPattern>& patterns, std::string_view app,
                                    std::string_view title) {
  if (patterns.empty()) return true;
  bool scoped_applies = false;
  for (const auto& p : patterns) {
    if (p.app && contains(app, *p.app)) {
      scoped_applies = true;
      if (p.text.empty() || contains(title, p.text)) return true;
    }
  }
  if (scoped_applies) return false;
  bool any_plain = false;
  for (const auto& p : patterns) {
    if (p.app) continue;
    any_plain = true;
    if (contains(app, p.text) || contains(title, p.text)) return true;
  }
  return !any_plain;
}

}  // namespace vistrel::core
