#pragma once
// The lexical layer under the JSON reader: it splits a text into tokens and knows the line and
// column of every byte. It checks everything inside a token (escapes, UTF-8, control bytes,
// number syntax and range); the grammar around tokens is the reader's job.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/core/json_error.hpp"

namespace vistrel::core {

enum class JsonTokenKind : std::uint8_t {
  begin_object,  // {
  end_object,    // }
  begin_array,   // [
  end_array,     // ]
  colon,         // :
  comma,         // ,
  string,
  number,
  true_literal,
  false_literal,
  null_literal,
  end_of_input,
};

std::string_view json_token_kind_name(JsonTokenKind kind);

// A number as written: integers stay exact when they fit 64 bits (non-negative ones as unsigned,
// negative ones as signed), everything else is the nearest double.
struct JsonNumber {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (always negative)
  double f = 0.0;       // floating

  bool is_integer() const { return kind != Kind::floating; }
  double as_double() const;

  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

struct JsonToken {
  JsonTokenKind kind = JsonTokenKind::end_of_input;
  JsonPosition start;    // first byte (for end_of_input: the last byte read)
  JsonPosition end;      // last byte
  std::string_view raw;  // the token's bytes in the text
  std::string text;      // string: the decoded value (valid UTF-8)
  JsonNumber number;     // number: the value
};

class JsonTokenizer {
 public:
  explicit JsonTokenizer(std::string_view text);
  // For a slice of a larger text: `first_byte` is the place of the slice's first byte in it,
  // so that positions keep naming the larger text.
  JsonTokenizer(std::string_view text, JsonPosition first_byte);

  // Skips white space (space, tab, line feed, carriage return) and returns the next byte
  // without consuming it; nullopt at the end of the text.
  std::optional<char> peek();
  // Consumes the byte that `peek` returned.
  void advance();

  // The last byte consumed (column 0 when none of its line was).
  JsonPosition position() const;
  // The byte `peek` would return; the end of the text is reported as `position()`.
  JsonPosition peek_position() const;
  std::size_t offset() const { return pos_; }  // bytes consumed, relative to this text
  std::string_view text() const { return text_; }

  // Reads the next token (white space skipped). At the end of the text: end_of_input.
  std::expected<JsonToken, JsonError> next();

  // Scanners of a single token, called with the first byte peeked; cheaper than `next`
  // because they fill caller-owned storage.
  std::expected<void, JsonError> scan_string(std::string& out);  // at '"'
  std::expected<JsonNumber, JsonError> scan_number();            // at '-' or a digit
  std::expected<JsonTokenKind, JsonError> scan_literal();        // at 't', 'f' or 'n'

  // A syntax error at the peeked byte or at the last byte read.
  JsonError error_at_peek(std::string message) const;
  JsonError error_here(std::string message) const;

 private:
  JsonPosition position_of(std::size_t index) const;
  std::expected<void, JsonError> scan_escape(std::string& out);
  std::expected<std::uint16_t, JsonError> scan_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;   // next byte to read
  std::size_t base_ = 0;  // offset of text_[0] in the larger text
  std::size_t line_ = 1;
  std::ptrdiff_t line_start_ = 0;  // offset (larger text) of the current line's first byte
};

}  // namespace vistrel::core
