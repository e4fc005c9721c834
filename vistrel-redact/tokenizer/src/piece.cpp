#include <variant>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "vistrel/core/regex.hpp"

#include "components.hpp"

namespace vistrel::redact::tokenizer::detail {

Span Piece::original(std::size_t a, std::size_t b) const {
  if (align.empty()) return {};
  if (a >= b) {
    const Span at = align[a < align.size() ? a : align.size() - 1];
    return a < align.size() ? Span{at.start, at.start} : Span{at.end, at.end};
  }
  return {align[a].start, align[b - 1].end};
}

Piece Piece::slice(std::size_t a, std::size_t b) const {
  Piece out;
  out.text = text.substr(a, b - a);
  out.align.assign(align.begin() + static_cast<std::ptrdiff_t>(a), align.begin() + static_cast<std::ptrdiff_t>(b));
  return out;
}

std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(char_at(s, i));
    i += out.back().len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  if (c < 0x80) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool is_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_PRIVATE_USE_CHAR || t == U_UNASSIGNED;
}

bool is_nonspacing_mark(char32_t c) { return c >= 0x300 && u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

TokenizerError json_error(std::string message) {
  return TokenizerError{TokenizerErrorKind::format, std::move(message)};
}

TokenizerError not_an_array(const char* key) { return json_error(fmt::format("`{}` must be an array", key)); }

TokenizerError unsupported(std::string_view kind, std::string_view type) {
  return TokenizerError{TokenizerErrorKind::unsupported, fmt::format("unsupported {} '{}'", kind, type)};
}

std::string type_of(const Json& j) {
  if (!j.is_object()) return {};
  const auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<bool, TokenizerError> opt_bool(const Json& j, const char* key, bool fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::unexpected(json_error(fmt::format("`{}` must be a boolean", key)));
  return it->get<bool>();
}

std::expected<std::string, TokenizerError> opt_string(const Json& j, const char* key, std::string fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_string()) return std::unexpected(json_error(fmt::format("`{}` must be a string", key)));
  return it->get<std::string>();
}

std::expected<std::uint64_t, TokenizerError> opt_uint(const Json& j, const char* key, std::uint64_t fallback) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_number_unsigned())
    return std::unexpected(json_error(fmt::format("`{}` must be a non-negative integer", key)));
  return it->get<std::uint64_t>();
}

struct Pattern {
  std::variant<std::string, core::Regex> what;
};

std::expected<std::shared_ptr<const Pattern>, TokenizerError> make_pattern(const Json& j) {
  if (!j.is_object() || j.size() != 1)
    return std::unexpected(json_error("`pattern` must be {\"String\"} or {\"Regex\"}"));
  const std::string key = j.begin().key();
  const Json& value = j.begin().value();
  if (!value.is_string()) return std::unexpected(json_error("`pattern` must hold a string"));
  if (key == "String") return std::make_shared<const Pattern>(Pattern{value.get<std::string>()});
  if (key != "Regex") return std::unexpected(unsupported("pattern", key));
  auto re = core::Regex::compile(value.get<std::string>());
  if (!re)
    return std::unexpected(
        TokenizerError{TokenizerErrorKind::invalid, fmt::format("pattern does not compile: {}", re.error().message)});
  return std::make_shared<const Pattern>(Pattern{std::move(*re)});
}

std::expected<std::vector<std::pair<std::size_t, std::size_t>>, TokenizerError> find_matches(const Pattern& p,
                                                                                             std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (const auto* lit = std::get_if<std::string>(&p.what)) {
    if (lit->empty()) return out;
    for (std::size_t at = text.find(*lit); at != std::string_view::npos; at = text.find(*lit, at + lit->size()))
      out.emplace_back(at, at + lit->size());
    return out;
  }
  auto all = std::get<core::Regex>(p.what).find_all(text);
  if (!all) return std::unexpected(TokenizerError{TokenizerErrorKind::encode, all.error().to_string()});
  for (const auto& m : *all)
    if (m.end() > m.start()) out.emplace_back(m.start(), m.end());
  return out;
}

const std::vector<char32_t>& byte_to_char() {
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t(256, 0);
    std::vector<bool> direct(256, false);
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) t[b] = direct[b] ? static_cast<char32_t>(b) : next++;
    return t;
  }();
  return table;
}

}  // namespace vistrel::redact::tokenizer::detail
