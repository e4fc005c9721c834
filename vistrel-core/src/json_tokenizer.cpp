#include "vistrel/core/json_tokenizer.hpp"

#include <charconv>
#include <limits>

#include "vistrel/runtime/error_kit.hpp"

#include "json_utf8.hpp"

namespace vistrel::core {

namespace {

constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string_view json_token_kind_name(JsonTokenKind kind) {
  switch (kind) {
    case JsonTokenKind::begin_object:
      return "{";
    case JsonTokenKind::end_object:
      return "}";
    case JsonTokenKind::begin_array:
      return "[";
    case JsonTokenKind::end_array:
      return "]";
    case JsonTokenKind::colon:
      return ":";
    case JsonTokenKind::comma:
      return ",";
    case JsonTokenKind::string:
      return "string";
    case JsonTokenKind::number:
      return "number";
    case JsonTokenKind::true_literal:
      return "true";
    case JsonTokenKind::false_literal:
      return "false";
    case JsonTokenKind::null_literal:
      return "null";
    case JsonTokenKind::end_of_input:
      return "end of input";
  }
  return "unknown";
}

double JsonNumber::as_double() const {
  switch (kind) {
    case Kind::unsigned_integer:
      return static_cast<double>(u);
    case Kind::signed_integer:
      return static_cast<double>(i);
    case Kind::floating:
      return f;
  }
  return f;
}

JsonTokenizer::JsonTokenizer(std::string_view text) : text_(text) {}

JsonTokenizer::JsonTokenizer(std::string_view text, JsonPosition first_byte)
    : text_(text),
      base_(first_byte.offset),
      line_(first_byte.line),
      line_start_(static_cast<std::ptrdiff_t>(first_byte.offset) -
                  static_cast<std::ptrdiff_t>(first_byte.column > 0 ? first_byte.column - 1 : 0)) {}

std::optional<char> JsonTokenizer::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = static_cast<std::ptrdiff_t>(base_ + pos_);
    } else {
      return c;
    }
  }
  return std::nullopt;
}

void JsonTokenizer::advance() {
  if (pos_ < text_.size()) ++pos_;
}

JsonPosition JsonTokenizer::position_of(std::size_t index) const {
  const auto g = static_cast<std::ptrdiff_t>(base_ + index);
  return {line_, static_cast<std::size_t>(g - line_start_ + 1), base_ + index};
}

JsonPosition JsonTokenizer::position() const {
  const auto end = static_cast<std::ptrdiff_t>(base_ + pos_);
  const auto column = static_cast<std::size_t>(end - line_start_);
  return {line_, column, column > 0 ? static_cast<std::size_t>(end - 1) : static_cast<std::size_t>(end)};
}

JsonPosition JsonTokenizer::peek_position() const { return pos_ < text_.size() ? position_of(pos_) : position(); }

JsonError JsonTokenizer::error_at_peek(std::string message) const {
  return {JsonErrorKind::syntax, std::move(message), peek_position(), {}};
}

JsonError JsonTokenizer::error_here(std::string message) const {
  return {JsonErrorKind::syntax, std::move(message), position(), {}};
}

std::expected<JsonToken, JsonError> JsonTokenizer::next() {
  JsonToken t;
  const auto c = peek();
  if (!c) {
    t.kind = JsonTokenKind::end_of_input;
    t.start = t.end = position();
    t.raw = text_.substr(pos_, 0);
    return t;
  }
  const std::size_t begin = pos_;
  t.start = position_of(begin);
  switch (*c) {
    case '{':
      t.kind = JsonTokenKind::begin_object;
      advance();
      break;
    case '}':
      t.kind = JsonTokenKind::end_object;
      advance();
      break;
    case '[':
      t.kind = JsonTokenKind::begin_array;
      advance();
      break;
    case ']':
      t.kind = JsonTokenKind::end_array;
      advance();
      break;
    case ':':
      t.kind = JsonTokenKind::colon;
      advance();
      break;
    case ',':
      t.kind = JsonTokenKind::comma;
      advance();
      break;
    case '"': {
      t.kind = JsonTokenKind::string;
      VISTREL_TRY_VOID(scan_string(t.text));
      break;
    }
    case 't':
    case 'f':
    case 'n': {
      VISTREL_TRY(auto r, scan_literal());
      t.kind = r;
      break;
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        t.kind = JsonTokenKind::number;
        VISTREL_TRY(auto r, scan_number());
        t.number = r;
        break;
      }
      return std::unexpected(error_at_peek("expected value"));
  }
  t.end = position();
  t.raw = text_.substr(begin, pos_ - begin);
  return t;
}

std::expected<std::uint16_t, JsonError> JsonTokenizer::scan_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error_here(std::string(kEofString)));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_]);
    if (h < 0) return std::unexpected(JsonError{JsonErrorKind::syntax, "invalid escape", position_of(pos_), {}});
    n = static_cast<std::uint16_t>((n << 4) | h);
    ++pos_;
  }
  return n;
}

std::expected<void, JsonError> JsonTokenizer::scan_escape(std::string& out) {
  // At the byte after the backslash.
  if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
  const char e = text_[pos_];
  switch (e) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      ++pos_;
      VISTREL_TRY(auto n1, scan_hex4());
      std::uint32_t cp = n1;
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::unexpected(error_here("lone leading surrogate in hex escape"));
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
        if (text_[pos_] != '\\') return std::unexpected(error_at_peek("unexpected end of hex escape"));
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
        if (text_[pos_] != 'u') return std::unexpected(error_at_peek("unexpected end of hex escape"));
        ++pos_;
        VISTREL_TRY(auto n2, scan_hex4());
        if (n2 < 0xDC00 || n2 > 0xDFFF) {
          return std::unexpected(error_here("lone leading surrogate in hex escape"));
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (n2 - 0xDC00u);
      }
      append_utf8(out, cp);
      return {};
    }
    default:
      return std::unexpected(JsonError{JsonErrorKind::syntax, "invalid escape", position_of(pos_), {}});
  }
  ++pos_;
  return {};
}

std::expected<void, JsonError> JsonTokenizer::scan_string(std::string& out) {
  out.clear();
  ++pos_;  // opening quote
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      pos_ = detail::json_plain_run_end(text_, pos_);
      if (pos_ >= text_.size()) break;
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      if (const auto n = detail::utf8_sequence_length(text_, pos_); n > 0) {
        pos_ += n;
      } else {
        return std::unexpected(JsonError{JsonErrorKind::syntax, "invalid unicode code point", position_of(pos_), {}});
      }
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofString)));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      if (auto r = scan_escape(out); !r) return r;
      continue;
    }
    return std::unexpected(JsonError{JsonErrorKind::syntax,
                                     "control character (\\u0000-\\u001F) found while parsing a string",
                                     position_of(pos_),
                                     {}});
  }
}

std::expected<JsonNumber, JsonError> JsonTokenizer::scan_number() {
  const std::size_t begin = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  const auto at_end = [&] { return pos_ >= text_.size(); };
  const auto invalid_here = [&] {
    return std::unexpected(JsonError{JsonErrorKind::syntax, "invalid number", position_of(pos_), {}});
  };
  if (at_end()) return std::unexpected(error_here(std::string(kEofValue)));

  // Integer part, with how many significant digits it has.
  std::size_t int_digits = 0;
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return invalid_here();
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(text_[pos_])) ++pos_, ++int_digits;
  } else {
    return invalid_here();
  }
  const std::size_t int_end = pos_;

  bool floating = false;
  std::size_t leading_fraction_zeros = 0;
  if (!at_end() && text_[pos_] == '.') {
    floating = true;
    ++pos_;
    if (at_end()) return std::unexpected(error_here(std::string(kEofValue)));
    if (!is_digit(text_[pos_])) return invalid_here();
    bool counting = int_digits == 0;
    while (!at_end() && is_digit(text_[pos_])) {
      if (counting && text_[pos_] == '0') {
        ++leading_fraction_zeros;
      } else {
        counting = false;
      }
      ++pos_;
    }
  }
  long long exponent = 0;
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    floating = true;
    ++pos_;
    bool exp_negative = false;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
    if (at_end()) return std::unexpected(error_here(std::string(kEofValue)));
    if (!is_digit(text_[pos_])) return invalid_here();
    while (!at_end() && is_digit(text_[pos_])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }

  JsonNumber n;
  if (!floating) {
    std::uint64_t u = 0;
    const char* first = text_.data() + begin + (negative ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(first, text_.data() + int_end, u);
    if (ec == std::errc{} && ptr == text_.data() + int_end) {
      if (!negative || u == 0) {
        n.kind = JsonNumber::Kind::unsigned_integer;
        n.u = u;
        return n;
      }
      constexpr auto kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (u <= kMinMagnitude) {
        n.kind = JsonNumber::Kind::signed_integer;
        n.i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
        return n;
      }
    }
    // Too large for 64 bits: the nearest double, like any other number.
  }
  double d = 0.0;
  const auto [ptr, ec] = std::from_chars(text_.data() + begin, text_.data() + pos_, d);
  if (ec == std::errc::result_out_of_range) {
    const long long magnitude =
        (int_digits > 0 ? static_cast<long long>(int_digits) : -static_cast<long long>(leading_fraction_zeros)) +
        exponent;
    if (magnitude > 0) return std::unexpected(error_here("number out of range"));
    d = negative ? -0.0 : 0.0;  // too small: rounds to zero
  } else if (ec != std::errc{} || ptr != text_.data() + pos_) {
    return std::unexpected(error_here("invalid number"));
  }
  n.kind = JsonNumber::Kind::floating;
  n.f = d;
  return n;
}

std::expected<JsonTokenKind, JsonError> JsonTokenizer::scan_literal() {
  std::string_view word;
  JsonTokenKind kind{};
  switch (text_[pos_]) {
    case 't':
      word = "true", kind = JsonTokenKind::true_literal;
      break;
    case 'f':
      word = "false", kind = JsonTokenKind::false_literal;
      break;
    default:
      word = "null", kind = JsonTokenKind::null_literal;
      break;
  }
  ++pos_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(std::string(kEofValue)));
    if (text_[pos_] != word[k]) {
      return std::unexpected(JsonError{JsonErrorKind::syntax, "expected ident", position_of(pos_), {}});
    }
    ++pos_;
  }
  return kind;
}

}  // namespace vistrel::core
