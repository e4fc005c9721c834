#pragma once
// The one strict JSON reader of the tree.
//
// `JsonReader` is a pull reader: body and record readers walk a document with it and read typed
// values straight from the text, each failure carrying its line, column and member path.
// `parse_json` (json_parse.hpp) builds an `nlohmann::ordered_json` value on top of it; this
// header only names that type, so its users do not compile nlohmann's templates. Both refuse duplicate keys in generic
// objects, nesting beyond the depth limit, invalid UTF-8, lone surrogates and anything that is not JSON (NaN, Infinity,
// comments, single quotes, trailing commas). Integers stay exact in 64 bits; other numbers are doubles.
//
// Messages follow one family: "EOF while parsing a value", "expected `,` or `}`",
// "trailing characters", "invalid type: string \"x\", expected a boolean",
// "missing field `password`", "invalid length 0, expected struct SetupRequest with 1 element".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/core/json_error.hpp"
#include "vistrel/core/json_tokenizer.hpp"

namespace vistrel::core {

struct JsonReadOptions {
  // How many objects and arrays may nest; entering one more is "recursion limit exceeded".
  // Values above 1024 are treated as 1024 (readers recurse).
  std::size_t max_depth = 128;
  // parse_json only: accept bytes after the top-level value instead of "trailing characters".
  bool allow_trailing = false;
};

enum class JsonValueKind : std::uint8_t { null, boolean, number, string, array, object };

// A value kept as its text for a second reading (e.g. trying two record shapes).
struct JsonRawValue {
  std::string_view text;  // points into the reader's text
  JsonPosition start;     // place of its first byte
  JsonPath path;          // path of the value when it was read
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text, const JsonReadOptions& options = {});
  // Reads a buffered value again, with its positions and path as in the original document.
  explicit JsonReader(const JsonRawValue& raw, const JsonReadOptions& options = {});

  // Kind of the next value, without consuming it. End of text: "EOF while parsing a value";
  // a byte that starts no value: "expected value".
  std::expected<JsonValueKind, JsonError> peek_kind();

  // Scalars. A value of another kind is a data error "invalid type: <found>, expected <what>"
  // (what: "a string", "a boolean", "i64", "u64", "u32", "u8", "f64"); an integer outside the
  // range is "invalid value: integer `<n>`, expected <what>".
  std::expected<void, JsonError> read_null();
  std::expected<bool, JsonError> read_bool();
  std::expected<std::string, JsonError> read_string();
  std::expected<JsonNumber, JsonError> read_number();
  std::expected<std::int64_t, JsonError> read_i64();
  std::expected<std::uint64_t, JsonError> read_u64();
  std::expected<std::uint32_t, JsonError> read_u32();
  std::expected<std::uint8_t, JsonError> read_u8();
  std::expected<double, JsonError> read_f64();
  // Consumes a null when one comes next: true when it did.
  std::expected<bool, JsonError> read_if_null();

  // Objects: begin_object, then next_key until it gives nullopt (the "}" is consumed then).
  // A member value the caller does not read is skipped on the next call.
  std::expected<void, JsonError> begin_object();
  std::expected<std::optional<std::string>, JsonError> next_key();
  // Arrays: begin_array, then next_element until false (the "]" is consumed then).
  std::expected<void, JsonError> begin_array();
  std::expected<bool, JsonError> next_element();
  // Closes an array whose expected elements are all read: "]" must follow, else
  // "trailing characters" ("trailing comma" for ",]").
  std::expected<void, JsonError> end_array_exact();

  // Whole values (syntax still fully checked).
  std::expected<void, JsonError> skip_value();
  std::expected<JsonRawValue, JsonError> read_raw_value();
  // The same, with `walk` reading the value (it must consume exactly that value) instead of a
  // plain skip, so that a check over the value costs no second pass.
  std::expected<JsonRawValue, JsonError> read_raw_value_with(
      const std::function<std::expected<void, JsonError>(JsonReader&)>& walk);
  // A generic value; duplicate keys are a data error "duplicate key `<k>`". Callers include
  // <nlohmann/json.hpp> (or json_parse.hpp) for the value type.
  std::expected<nlohmann::ordered_json, JsonError> read_value();

  // After the top-level value: only white space may follow, else "trailing characters".
  std::expected<void, JsonError> finish();

  // Consumes the next value and names it the way "invalid type" messages do:
  // `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `map`,
  // `sequence` (containers are not consumed).
  std::expected<std::string, JsonError> describe_next();

  // Path of the value being read; callers push a segment per member or element they enter.
  JsonPath& path() { return path_; }
  const JsonPath& path() const { return path_; }

  // Errors at the current place (the last byte read) with the current path.
  JsonError data_error(std::string message) const;
  JsonError syntax_error(std::string message) const;
  JsonError invalid_type(std::string_view found, std::string_view expected) const;
  JsonError invalid_value(std::string_view found, std::string_view expected) const;

  JsonPosition position() const { return tok_.position(); }
  std::size_t depth() const { return frames_.size(); }
  const JsonReadOptions& options() const { return options_; }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    bool value_pending = false;  // a key or element was announced and its value not read
  };

  void value_starts();
  JsonError with_path(JsonError e) const;
  std::expected<void, JsonError> enter(bool object);
  std::expected<nlohmann::ordered_json, JsonError> read_value_at();
  std::expected<std::string, JsonError> describe_scalar();

  JsonReadOptions options_;
  JsonTokenizer tok_;
  JsonPath path_;
  std::vector<Frame> frames_;
  std::string scratch_;
};

// Keeps a path segment pushed for the lifetime of the guard.
class JsonPathGuard {
 public:
  JsonPathGuard(JsonReader& reader, std::string_view member) : path_(reader.path()) { path_.push_member(member); }
  JsonPathGuard(JsonReader& reader, std::size_t index) : path_(reader.path()) { path_.push_index(index); }
  ~JsonPathGuard() { path_.pop(); }
  JsonPathGuard(const JsonPathGuard&) = delete;
  JsonPathGuard& operator=(const JsonPathGuard&) = delete;

 private:
  JsonPath& path_;
};

// Iterates the members of an object; `fn(reader, key)` reads (or ignores) each value with the
// member's name on the path. Returning an error stops the walk.
std::expected<void, JsonError> for_each_json_member(
    JsonReader& reader, const std::function<std::expected<void, JsonError>(JsonReader&, std::string_view)>& fn);
// Same for the elements of an array, with the index on the path.
std::expected<void, JsonError> for_each_json_element(
    JsonReader& reader, const std::function<std::expected<void, JsonError>(JsonReader&, std::size_t)>& fn);

// Typed records that may come as an object (members by name, in any order) or as an array
// (members by position in declaration order).
enum class JsonFieldPresence : std::uint8_t {
  required,   // absence: "missing field `<name>`" (object) or "invalid length" (array)
  optional,   // absence is fine in an object; an array still needs the element (null is fine)
  defaulted,  // absence is fine in both forms (the array may end before it)
};

struct JsonFieldSpec {
  std::string_view name;
  JsonFieldPresence presence = JsonFieldPresence::required;
};

struct JsonRecordSpec {
  std::string_view type_name;  // "SetupRequest": messages say "struct SetupRequest"
  std::span<const JsonFieldSpec> fields;
  bool accept_array_form = true;
};

// Called once per field present, with the member or index on the path; it reads the value.
using JsonFieldReader = std::function<std::expected<void, JsonError>(JsonReader&, std::size_t field_index)>;
// Called for members whose name is not a field; when empty such members are skipped.
using JsonExtraMemberReader = std::function<std::expected<void, JsonError>(JsonReader&, std::string_view key)>;

// Reads one record. Unknown members are skipped (or given to `extra`); a field named twice is
// "duplicate field `<name>`"; missing required fields are reported in declaration order;
// an array with elements beyond the last field is "trailing characters"; a value that is
// neither object nor array is "invalid type: <found>, expected struct <T>". Record-level
// errors carry the record's own path, not the field's.
std::expected<void, JsonError> read_json_record(JsonReader& reader, const JsonRecordSpec& spec,
                                                const JsonFieldReader& read_field,
                                                const JsonExtraMemberReader& extra = {});

// "struct SetupRequest with 1 element" / "... with 3 elements".
std::string json_record_expectation(const JsonRecordSpec& spec);

}  // namespace vistrel::core
