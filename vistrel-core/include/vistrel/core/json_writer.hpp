#pragma once
// The one JSON writer of the tree: every JSON text the engine sends or stores is written here,
// compact (no white space at all) and with one number layout:
//   - integers in plain decimal over their full 64-bit range;
//   - floats in their shortest round-trip digits, 64-bit values with a plain layout for decimal
//     exponents -4..16 and exponent form outside (3.0, 0.00001, 1e16, 1e-6, 1.5e-7), 32-bit
//     values likewise for -5..13; zero is 0.0; NaN and infinities are null;
//   - strings with only the control bytes, '"' and '\\' escaped (\b \t \n \f \r, else \u00xx);
//     slash, 0x7F and UTF-8 text stay as they are;
//   - date-times as UTC RFC 3339 with "Z" and 0, 3, 6 or 9 fraction digits.
// Generic values (maps built at run time) come out with their keys in ascending byte order;
// fixed records keep their field order (write them member by member with JsonWriter, or pass
// JsonKeyOrder::as_stored for an ordered_json built in field order).
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vistrel::core {

enum class JsonKeyOrder : std::uint8_t {
  sorted,     // ascending byte order of the keys, at every level
  as_stored,  // the order the value holds (ordered_json: insertion order)
};

// Appenders of single values.
void json_append_null(std::string& out);
void json_append_bool(std::string& out, bool value);
void json_append_i64(std::string& out, std::int64_t value);
void json_append_u64(std::string& out, std::uint64_t value);
void json_append_f64(std::string& out, double value);  // shortest 64-bit form; null when not finite
void json_append_f32(std::string& out, float value);   // shortest 32-bit form; null when not finite
// Quoted and escaped. Bytes that are not valid UTF-8 are written as U+FFFD, so the output is
// always valid JSON text.
void json_append_string(std::string& out, std::string_view text);
// "2024-01-15T10:00:00.123Z"
void json_append_datetime(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> instant);
void json_append_value(std::string& out, const nlohmann::ordered_json& value,
                       JsonKeyOrder order = JsonKeyOrder::sorted);
void json_append_value(std::string& out, const nlohmann::json& value);  // std::map keys: already sorted

// Whole texts.
std::string to_json_text(const nlohmann::ordered_json& value, JsonKeyOrder order = JsonKeyOrder::sorted);
std::string to_json_text(const nlohmann::json& value);
// The same layout spread over lines for files people read: two spaces per level, one member
// or element per line, `"key": value`, empty containers as {} and [], no final line feed.
std::string to_json_text_pretty(const nlohmann::ordered_json& value, JsonKeyOrder order = JsonKeyOrder::sorted);
std::string to_json_text_pretty(const nlohmann::json& value);

// Streaming writer: opens and closes containers and places the commas. Keys and values must
// alternate inside objects; misuse is a programming error (checked by assertions).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool v);
  JsonWriter& i64(std::int64_t v);
  JsonWriter& u64(std::uint64_t v);
  JsonWriter& f32(float v);
  JsonWriter& f64(double v);
  JsonWriter& string(std::string_view v);
  JsonWriter& datetime(std::chrono::sys_time<std::chrono::nanoseconds> v);
  JsonWriter& json(const nlohmann::ordered_json& v, JsonKeyOrder order = JsonKeyOrder::sorted);
  JsonWriter& json(const nlohmann::json& v);

  // Picks the writer by type: bool, integers, float (32-bit form), double, text, optionals
  // (null when empty), vectors (arrays), JSON values.
  template <class T>
  JsonWriter& value(const T& v);
  JsonWriter& value(const char* v) { return string(v); }

  template <class T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }
  JsonWriter& member(std::string_view name, const char* v) {
    key(name);
    return string(v);
  }

  // True when every container opened has been closed and one top-level value was written.
  bool complete() const { return stack_.empty() && wrote_top_; }
  std::string& buffer() { return out_; }

 private:
  struct Level {
    bool object = false;
    bool first = true;
    bool after_key = false;
  };
  void before_value();

  std::string& out_;
  std::vector<Level> stack_;
  bool wrote_top_ = false;
};

template <class T>
JsonWriter& JsonWriter::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return i64(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return u64(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    return f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return f64(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return null();
  } else if constexpr (std::is_same_v<T, std::chrono::sys_time<std::chrono::nanoseconds>>) {
    return datetime(v);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (!v.has_value()) return null();
    return value(*v);
  } else if constexpr (
      requires {
        v.begin();
        v.end();
        typename T::value_type;
      } && !requires { v.is_discarded(); }) {
    begin_array();
    for (const auto& item : v) value(item);
    return end_array();
  } else {
    return json(v);
  }
}

}  // namespace vistrel::core
