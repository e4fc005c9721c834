#pragma once
// Errors of the JSON reader: a message, where in the text it was found and which member of
// the document it concerns. Body readers turn these into their own rejections.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {

// A place in a JSON text. Lines count from 1; columns count bytes within the line from 1, and
// column 0 means nothing of that line was read yet (an empty text fails at line 1 column 0).
struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  std::size_t offset = 0;  // byte offset from the start of the text of the byte named

  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

// The members and elements from the top of the document down to a value.
class JsonPath {
 public:
  enum class SegmentKind : std::uint8_t {
    index,    // array element, from 0
    member,   // object member name as written in the document
    variant,  // enumeration text
    unnamed,  // a place without a name, written "?"
  };
  struct Segment {
    SegmentKind kind = SegmentKind::unnamed;
    std::size_t index = 0;
    std::string name;
    friend bool operator==(const Segment&, const Segment&) = default;
  };

  void push_index(std::size_t index) { segments_.push_back({SegmentKind::index, index, {}}); }
  void push_member(std::string_view name) { segments_.push_back({SegmentKind::member, 0, std::string(name)}); }
  void push_variant(std::string_view name) { segments_.push_back({SegmentKind::variant, 0, std::string(name)}); }
  void push_unnamed() { segments_.push_back({SegmentKind::unnamed, 0, {}}); }
  void pop() {
    if (!segments_.empty()) segments_.pop_back();
  }

  bool empty() const { return segments_.empty(); }
  std::size_t size() const { return segments_.size(); }
  const std::vector<Segment>& segments() const { return segments_; }
  // True when some segment is not unnamed (only then is the path worth printing).
  bool has_named_segment() const;

  // Segments joined with "." except before the first one and before index segments:
  // "content.data", "vocabulary[2].word", "[0]"; an empty path is ".".
  std::string to_string() const;

  friend bool operator==(const JsonPath&, const JsonPath&) = default;

 private:
  std::vector<Segment> segments_;
};

enum class JsonErrorKind : std::uint8_t {
  syntax,  // the text is not well-formed JSON (or too deep, or has trailing bytes)
  data,    // well-formed JSON that the reader of a value refused (type, range, member rules)
};

std::string_view kind_name(JsonErrorKind kind);

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::syntax;
  std::string message;  // e.g. "EOF while parsing a value", "missing field `password`"
  JsonPosition position;
  JsonPath path;
  std::string context;  // what the caller was reading; empty from the reader itself

  // "[<context>: ]<path>: <message> at line <l> column <c>", the path only when it names something.
  std::string to_string() const;
};

static_assert(runtime::ComponentError<JsonError>);

}  // namespace vistrel::core
