#include "vistrel/db/text.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "vistrel/core/regex.hpp"

namespace vistrel::db {

namespace {

// Next code point at `i` (advanced); an invalid byte reads as U+FFFD and moves one byte.
char32_t next_cp(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  auto len = static_cast<std::int32_t>(s.size());
  auto pos = static_cast<std::int32_t>(i);
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

void append_cp(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), err);
  if (!err) out.append(buf, static_cast<std::size_t>(n));
}

// Removes what a quoted FTS5 string cannot hold as is: the backslash and the double quote, and
// NUL, which FTS5 reads as the end of the expression ("unterminated string").
std::string strip_quotes(std::string_view w) {
  std::string out;
  out.reserve(w.size());
  for (char ch : w) {
    if (ch != '\\' && ch != '"' && ch != '\0') out.push_back(ch);
  }
  return out;
}

std::string prefix_phrase(std::string_view w) { return fmt::format("\"{}\"*", w); }

struct Boundaries {
  core::Regex camel, digit_letter, letter_digit;
};

const Boundaries& boundaries() {
  // Fixed patterns: compilation cannot fail.
  static const Boundaries b{*core::Regex::compile("([a-z])([A-Z])"), *core::Regex::compile("([0-9])([a-zA-Z])"),
                            *core::Regex::compile("([a-zA-Z])([0-9])")};
  return b;
}

std::string apply_pattern(const core::Regex& re, const std::string& s) {
  auto r = re.replace_all(s, "$1 $2");
  return r ? *r : s;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_cp(text, i);
    if (is_unicode_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t i = 0;
  std::size_t first = text.size();
  std::size_t last = 0;  // end of the last non-white code point
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_cp(text, i);
    if (!is_unicode_white_space(c)) {
      if (first == text.size()) first = at;
      last = i;
    }
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last - first);
}

std::string lowercase_full(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    next_cp(text, i);
    ++n;
  }
  return n;
}

std::string take_chars(std::string_view text, std::size_t start, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < start && i < text.size(); ++k) next_cp(text, i);
  std::size_t from = i;
  for (std::size_t k = 0; k < count && i < text.size(); ++k) next_cp(text, i);
  return std::string(text.substr(from, i - from));
}

std::vector<std::string> expand_search_token(std::string_view word) {
  std::string stripped = strip_quotes(word);
  bool has_upper_or_digit = false;
  for (char ch : stripped) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) has_upper_or_digit = true;
  }
  std::string spaced = stripped;
  if (has_upper_or_digit) {
    const auto& b = boundaries();
    spaced = apply_pattern(b.letter_digit, apply_pattern(b.digit_letter, apply_pattern(b.camel, stripped)));
  }
  auto parts = split_words(spaced);
  std::vector<std::string> out;
  out.push_back(prefix_phrase(stripped));
  if (parts.size() < 2) return out;
  for (auto p : parts) {
    if (p.size() > 1) out.push_back(prefix_phrase(p));
  }
  return out;
}

std::string build_expanded_fts_query(std::string_view text) {
  auto trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  std::vector<std::string> entries;
  for (auto w : split_words(trimmed)) {
    for (auto& e : expand_search_token(w)) entries.push_back(std::move(e));
  }
  if (entries.size() == 1) return entries.front();
  return "(" + join_texts(entries, " OR ") + ")";
}

std::string build_fts_match_query(std::string_view text) {
  std::vector<std::string> quoted;
  for (auto w : split_words(text)) {
    std::string s = strip_quotes(w);
    if (s.empty()) continue;
    quoted.push_back("\"" + s + "\"");
  }
  return join_texts(quoted, " ");
}

std::string build_column_fts_query(std::string_view column, std::string_view text) {
  std::string q = build_fts_match_query(text);
  if (q.empty()) return {};
  // Words hold no white space, so the terms of q are exactly its space-separated parts.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= q.size()) {
    std::size_t sp = q.find(' ', i);
    if (sp == std::string::npos) sp = q.size();
    if (sp > i) out.push_back(fmt::format("{}:{}", column, std::string_view(q).substr(i, sp - i)));
    i = sp + 1;
  }
  return join_texts(out, " ");
}

bool fits_like_substring(std::string_view text) {
  // SQLITE_MAX_LIKE_PATTERN_LENGTH of the stock build; the two "%" count.
  constexpr std::size_t kMaxLikePattern = 50000;
  return text.size() + 2 <= kMaxLikePattern;
}

std::vector<std::string> normalize_words(std::string_view text) {
  std::string lower = lowercase_full(text);
  std::string kept;
  kept.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    char32_t c = next_cp(lower, i);
    auto uc = static_cast<UChar32>(c);
    auto cat = u_charType(uc);
    bool keep = is_unicode_white_space(c) || u_hasBinaryProperty(uc, UCHAR_ALPHABETIC) ||
                cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
    if (keep) append_cp(kept, c);
  }
  std::vector<std::string> out;
  for (auto w : split_words(kept)) out.emplace_back(w);
  return out;
}

bool texts_are_similar(std::string_view a, std::string_view b) {
  auto wa = normalize_words(a);
  auto wb = normalize_words(b);
  if (wa.size() < 4 && wb.size() < 4) return wa == wb;
  std::unordered_set<std::string> sa(wa.begin(), wa.end());
  std::unordered_set<std::string> sb(wb.begin(), wb.end());
  double j = 0.0;
  if (sa.empty()) {
    j = sb.empty() ? 1.0 : 0.0;
  } else if (!sb.empty()) {
    std::size_t inter = 0;
    for (const auto& w : sa) inter += sb.count(w);
    std::size_t uni = sa.size() + sb.size() - inter;
    j = static_cast<double>(inter) / static_cast<double>(uni);
  }
  if (j >= 0.85) return true;
  const bool a_shorter = wa.size() <= wb.size();
  const auto& shorter = a_shorter ? wa : wb;
  const auto& longer_set = a_shorter ? sb : sa;
  const auto& longer = a_shorter ? wb : wa;
  if (shorter.size() < 4) return false;
  if (longer.empty()) return false;
  std::size_t hit = 0;
  for (const auto& w : shorter) hit += longer_set.count(w);
  double c = static_cast<double>(hit) / static_cast<double>(shorter.size());
  return c >= 0.85;
}

std::vector<std::string_view> sql_placeholder_list(std::span<const std::int64_t> ids) {
  return std::vector<std::string_view>(ids.size(), std::string_view("?"));
}

std::vector<std::string> sql_placeholder_list(std::span<const std::pair<std::int64_t, std::uint32_t>> pairs) {
  return std::vector<std::string>(pairs.size(), std::string("?"));
}

std::vector<std::string> sql_when_then_list(std::span<const std::pair<std::int64_t, std::uint32_t>> pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [id, v] : pairs) out.push_back(fmt::format("WHEN {} THEN {}", id, v));
  return out;
}

std::string join_texts(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string join_texts(std::span<const std::string_view> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace vistrel::db
