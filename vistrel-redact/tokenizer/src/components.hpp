#pragma once
// The parts of a tokenizer and the text piece they pass along: a UTF-8 text whose every byte
// remembers the byte range of the original input it came from (the alignment map).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vistrel/redact/tokenizer/tokenizer.hpp"

namespace vistrel::redact::tokenizer::detail {

using Json = nlohmann::ordered_json;

// An original byte range [first, second).
struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct Piece {
  std::string text;
  std::vector<Span> align;             // one per byte of `text`; all bytes of a character share one
  std::optional<std::uint32_t> token;  // set when the piece is an added token, already final

  // The original range of text bytes [a, b) (empty range at the piece's start when a == b).
  Span original(std::size_t a, std::size_t b) const;
  Piece slice(std::size_t a, std::size_t b) const;
};

// One code point of a UTF-8 text that is known to be valid.
struct Char {
  char32_t cp = 0;
  std::size_t pos = 0;
  std::size_t len = 0;
};
std::vector<Char> chars_of(std::string_view valid_utf8);
// The character at byte `i` of a valid UTF-8 text.
inline Char char_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, i, len};
}
void append_utf8(std::string& out, char32_t cp);

// Rebuilds the piece character by character: `map` appends the replacement of one character
// (nothing to drop it) to `out`; every appended byte takes the character's original range.
template <class Map>
void map_chars(Piece& p, Map&& map) {
  Piece out;
  out.text.reserve(p.text.size());
  out.align.reserve(p.text.size());
  std::u32string repl;
  for (std::size_t i = 0; i < p.text.size();) {
    const Char c = char_at(p.text, i);
    i += c.len;
    repl.clear();
    map(c.cp, repl);
    if (repl.size() == 1 && repl[0] == c.cp) {
      out.text.append(p.text, c.pos, c.len);
    } else {
      for (char32_t r : repl) append_utf8(out.text, r);
    }
    out.align.resize(out.text.size(), p.align[c.pos]);
  }
  out.token = p.token;
  p = std::move(out);
}

// Unicode facts shared by the components (ICU).
bool is_whitespace(char32_t c);   // White_Space
bool is_punctuation(char32_t c);  // ASCII punctuation or any P* category
bool is_control(char32_t c);      // Cc, Cf, Co, Cn except \t \n \r
bool is_nonspacing_mark(char32_t c);
bool is_chinese_char(char32_t c);
bool is_digit(char32_t c);  // Nd

TokenizerError json_error(std::string message);
TokenizerError not_an_array(const char* key);  // "`{key}` must be an array"
TokenizerError unsupported(std::string_view kind, std::string_view type);
// The member's "type" text (or an empty text when absent).
std::string type_of(const Json& j);
// Optional members (absent or null: the fallback); another type is a json error naming the key.
std::expected<bool, TokenizerError> opt_bool(const Json& j, const char* key, bool fallback);
std::expected<std::string, TokenizerError> opt_string(const Json& j, const char* key, std::string fallback);
std::expected<std::uint64_t, TokenizerError> opt_uint(const Json& j, const char* key, std::uint64_t fallback);
// A {"String": s} or {"Regex": r} pattern as a regular expression.
struct Pattern;
std::expected<std::shared_ptr<const Pattern>, TokenizerError> make_pattern(const Json& j);
// Ascending, non-overlapping match ranges of the pattern in `text`.
std::expected<std::vector<std::pair<std::size_t, std::size_t>>, TokenizerError> find_matches(const Pattern& p,
                                                                                             std::string_view text);

// The parts of a Sequence component: the array `key`, each element made by `make`.
template <class T, class Make>
std::expected<std::vector<std::unique_ptr<T>>, TokenizerError> read_sequence(const Json& j, const char* key,
                                                                             Make&& make) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return std::unexpected(not_an_array(key));
  std::vector<std::unique_ptr<T>> parts;
  for (const auto& n : *it) {
    auto part = make(n);
    if (!part) return std::unexpected(std::move(part).error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual std::expected<void, TokenizerError> normalize(Piece& p) const = 0;
};
std::expected<std::unique_ptr<Normalizer>, TokenizerError> make_normalizer(const Json& j);

// How the parts of a split text are kept around the matches.
enum class SplitBehavior : std::uint8_t { removed, isolated, merged_with_previous, merged_with_next, contiguous };
std::expected<SplitBehavior, TokenizerError> parse_behavior(const Json& j, SplitBehavior fallback);
// Cuts `p` at the given match ranges (ascending, not overlapping) and keeps the parts as asked.
void split_piece(const Piece& p, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                 SplitBehavior behavior, bool invert, std::vector<Piece>& out);

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits (and may rewrite) the piece; added-token pieces never reach here.
  virtual std::expected<void, TokenizerError> split(Piece p, std::vector<Piece>& out) const = 0;
};
std::expected<std::unique_ptr<PreTokenizer>, TokenizerError> make_pre_tokenizer(const Json& j);

struct Token {
  std::uint32_t id = 0;
  std::string value;
  Span offsets;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual std::expected<void, TokenizerError> tokenize(const Piece& p, std::vector<Token>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::size_t vocab_size() const = 0;
};
std::expected<std::unique_ptr<Model>, TokenizerError> make_model(const Json& j);

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Adjusts offsets and, when `add_special`, adds the special tokens around one sequence.
  virtual void process(Encoding& e, std::string_view original, bool add_special) const = 0;
  virtual std::pair<std::size_t, std::size_t> added_around_single() const = 0;
};
std::expected<std::unique_ptr<PostProcessor>, TokenizerError> make_post_processor(const Json& j);

// The GPT-2 byte-to-character table of the byte-level parts.
const std::vector<char32_t>& byte_to_char();

}  // namespace vistrel::redact::tokenizer::detail
