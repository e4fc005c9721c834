#include <algorithm>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {

namespace {

constexpr std::size_t kDepthCeiling = 1024;
// Objects up to this many members are checked for duplicate keys by a linear scan.
constexpr std::size_t kLinearKeyCheck = 16;

std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::unsigned_integer:
      return fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::signed_integer:
      return fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::floating: {
      std::string s = "floating point `";
      json_append_f64(s, n.f);
      s += '`';
      return s;
    }
  }
  return "number";
}

}  // namespace

JsonReader::JsonReader(std::string_view text, const JsonReadOptions& options) : options_(options), tok_(text) {
  options_.max_depth = std::min(options_.max_depth, kDepthCeiling);
}

JsonReader::JsonReader(const JsonRawValue& raw, const JsonReadOptions& options)
    : options_(options), tok_(raw.text, raw.start), path_(raw.path) {
  options_.max_depth = std::min(options_.max_depth, kDepthCeiling);
}

JsonError JsonReader::with_path(JsonError e) const {
  e.path = path_;
  return e;
}

JsonError JsonReader::data_error(std::string message) const {
  return {JsonErrorKind::data, std::move(message), tok_.position(), path_};
}

JsonError JsonReader::syntax_error(std::string message) const {
  return {JsonErrorKind::syntax, std::move(message), tok_.position(), path_};
}

JsonError JsonReader::invalid_type(std::string_view found, std::string_view expected) const {
  return data_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonError JsonReader::invalid_value(std::string_view found, std::string_view expected) const {
  return data_error(fmt::format("invalid value: {}, expected {}", found, expected));
}

void JsonReader::value_starts() {
  if (!frames_.empty()) frames_.back().value_pending = false;
}

std::expected<JsonValueKind, JsonError> JsonReader::peek_kind() {
  const auto c = tok_.peek();
  if (!c) return std::unexpected(with_path(tok_.error_here("EOF while parsing a value")));
  switch (*c) {
    case '{':
      return JsonValueKind::object;
    case '[':
      return JsonValueKind::array;
    case '"':
      return JsonValueKind::string;
    case 't':
    case 'f':
      return JsonValueKind::boolean;
    case 'n':
      return JsonValueKind::null;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return JsonValueKind::number;
      return std::unexpected(with_path(tok_.error_at_peek("expected value")));
  }
}

std::expected<std::string, JsonError> JsonReader::describe_scalar() {
  // The next value is a scalar (kind already peeked).
  value_starts();
  const char c = *tok_.peek();
  if (c == '"') {
    if (auto r = tok_.scan_string(scratch_); !r) return std::unexpected(with_path(std::move(r.error())));
    std::string s = "string ";
    json_append_string(s, scratch_);
    return s;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    auto r = tok_.scan_literal();
    if (!r) return std::unexpected(with_path(std::move(r.error())));
    if (*r == JsonTokenKind::null_literal) return std::string("null");
    return std::string(*r == JsonTokenKind::true_literal ? "boolean `true`" : "boolean `false`");
  }
  auto n = tok_.scan_number();
  if (!n) return std::unexpected(with_path(std::move(n.error())));
  return describe_number(*n);
}

std::expected<std::string, JsonError> JsonReader::describe_next() {
  VISTREL_TRY(auto kind, peek_kind());
  if (kind == JsonValueKind::object) return std::string("map");
  if (kind == JsonValueKind::array) return std::string("sequence");
  return describe_scalar();
}

namespace {
template <class T>
std::expected<T, JsonError> mismatch(JsonReader& r, std::string_view expected) {
  VISTREL_TRY(auto found, r.describe_next());
  return std::unexpected(r.invalid_type(found, expected));
}
}  // namespace

std::expected<void, JsonError> JsonReader::read_null() {
  VISTREL_TRY(auto kind, peek_kind());
  if (kind != JsonValueKind::null) return mismatch<void>(*this, "null");
  value_starts();
  if (auto r = tok_.scan_literal(); !r) return std::unexpected(with_path(std::move(r.error())));
  return {};
}

std::expected<bool, JsonError> JsonReader::read_if_null() {
  const auto c = tok_.peek();
  if (!c || *c != 'n') return false;
  value_starts();
  if (auto r = tok_.scan_literal(); !r) return std::unexpected(with_path(std::move(r.error())));
  return true;
}

std::expected<bool, JsonError> JsonReader::read_bool() {
  VISTREL_TRY(auto kind, peek_kind());
  if (kind != JsonValueKind::boolean) return mismatch<bool>(*this, "a boolean");
  value_starts();
  auto r = tok_.scan_literal();
  if (!r) return std::unexpected(with_path(std::move(r.error())));
  return *r == JsonTokenKind::true_literal;
}

std::expected<std::string, JsonError> JsonReader::read_string() {
  VISTREL_TRY(auto kind, peek_kind());
  if (kind != JsonValueKind::string) return mismatch<std::string>(*this, "a string");
  value_starts();
  std::string out;
  if (auto r = tok_.scan_string(out); !r) return std::unexpected(with_path(std::move(r.error())));
  return out;
}

std::expected<JsonNumber, JsonError> JsonReader::read_number() {
  VISTREL_TRY(auto kind, peek_kind());
  if (kind != JsonValueKind::number) return mismatch<JsonNumber>(*this, "a number");
  value_starts();
  auto n = tok_.scan_number();
  if (!n) return std::unexpected(with_path(std::move(n.error())));
  return *n;
}

namespace {

// Reads an integer of a kind and checks its range.
template <class T>
std::expected<T, JsonError> read_integer(JsonReader& r, std::string_view expected) {
  VISTREL_TRY(auto kind, r.peek_kind());
  if (kind != JsonValueKind::number) return mismatch<T>(r, expected);
  VISTREL_TRY(auto n, r.read_number());
  switch (n.kind) {
    case JsonNumber::Kind::unsigned_integer:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(r.invalid_value(describe_number(n), expected));
      }
      return static_cast<T>(n.u);
    case JsonNumber::Kind::signed_integer:
      if constexpr (std::is_signed_v<T>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n.i);
      }
      return std::unexpected(r.invalid_value(describe_number(n), expected));
    case JsonNumber::Kind::floating:
      break;
  }
  return std::unexpected(r.invalid_type(describe_number(n), expected));
}

}  // namespace

std::expected<std::int64_t, JsonError> JsonReader::read_i64() { return read_integer<std::int64_t>(*this, "i64"); }
std::expected<std::uint64_t, JsonError> JsonReader::read_u64() { return read_integer<std::uint64_t>(*this, "u64"); }
std::expected<std::uint32_t, JsonError> JsonReader::read_u32() { return read_integer<std::uint32_t>(*this, "u32"); }
std::expected<std::uint8_t, JsonError> JsonReader::read_u8() { return read_integer<std::uint8_t>(*this, "u8"); }

std::expected<double, JsonError> JsonReader::read_f64() {
  VISTREL_TRY(auto kind, peek_kind());
  if (kind != JsonValueKind::number) return mismatch<double>(*this, "f64");
  VISTREL_TRY(auto n, read_number());
  return n.as_double();
}

std::expected<void, JsonError> JsonReader::enter(bool object) {
  value_starts();
  if (frames_.size() + 1 > options_.max_depth) {
    return std::unexpected(with_path(tok_.error_at_peek("recursion limit exceeded")));
  }
  tok_.advance();
  frames_.push_back({object, true, false});
  return {};
}

std::expected<void, JsonError> JsonReader::begin_object() {
  VISTREL_TRY(auto kind, peek_kind());
  if (kind != JsonValueKind::object) return mismatch<void>(*this, "a map");
  return enter(true);
}

std::expected<void, JsonError> JsonReader::begin_array() {
  VISTREL_TRY(auto kind, peek_kind());
  if (kind != JsonValueKind::array) return mismatch<void>(*this, "a sequence");
  return enter(false);
}

std::expected<std::optional<std::string>, JsonError> JsonReader::next_key() {
  if (frames_.empty() || !frames_.back().object) return std::unexpected(syntax_error("not inside an object"));
  if (frames_.back().value_pending) VISTREL_TRY_VOID(skip_value());
  Frame& f = frames_.back();
  auto c = tok_.peek();
  if (!c) return std::unexpected(with_path(tok_.error_at_peek("EOF while parsing an object")));
  if (*c == '}') {
    tok_.advance();
    frames_.pop_back();
    return std::optional<std::string>{};
  }
  if (*c == ',' && !f.first) {
    tok_.advance();
    c = tok_.peek();
  } else if (f.first) {
    f.first = false;
  } else {
    return std::unexpected(with_path(tok_.error_at_peek("expected `,` or `}`")));
  }
  if (!c) return std::unexpected(with_path(tok_.error_at_peek("EOF while parsing a value")));
  if (*c == '}') return std::unexpected(with_path(tok_.error_at_peek("trailing comma")));
  if (*c != '"') return std::unexpected(with_path(tok_.error_at_peek("key must be a string")));
  std::string key;
  if (auto r = tok_.scan_string(key); !r) return std::unexpected(with_path(std::move(r.error())));
  c = tok_.peek();
  if (!c) return std::unexpected(with_path(tok_.error_at_peek("EOF while parsing an object")));
  if (*c != ':') return std::unexpected(with_path(tok_.error_at_peek("expected `:`")));
  tok_.advance();
  f.value_pending = true;
  return std::optional<std::string>{std::move(key)};
}

std::expected<bool, JsonError> JsonReader::next_element() {
  if (frames_.empty() || frames_.back().object) return std::unexpected(syntax_error("not inside an array"));
  if (frames_.back().value_pending) VISTREL_TRY_VOID(skip_value());
  Frame& f = frames_.back();
  auto c = tok_.peek();
  if (!c) return std::unexpected(with_path(tok_.error_at_peek("EOF while parsing a list")));
  if (*c == ']') {
    tok_.advance();
    frames_.pop_back();
    return false;
  }
  if (*c == ',' && !f.first) {
    tok_.advance();
    c = tok_.peek();
    if (!c) return std::unexpected(with_path(tok_.error_at_peek("EOF while parsing a value")));
    if (*c == ']') return std::unexpected(with_path(tok_.error_at_peek("trailing comma")));
  } else if (f.first) {
    f.first = false;
  } else {
    return std::unexpected(with_path(tok_.error_at_peek("expected `,` or `]`")));
  }
  f.value_pending = true;
  return true;
}

std::expected<void, JsonError> JsonReader::end_array_exact() {
  if (frames_.empty() || frames_.back().object) return std::unexpected(syntax_error("not inside an array"));
  if (frames_.back().value_pending) VISTREL_TRY_VOID(skip_value());
  auto c = tok_.peek();
  if (!c) return std::unexpected(with_path(tok_.error_at_peek("EOF while parsing a list")));
  if (*c == ']') {
    tok_.advance();
    frames_.pop_back();
    return {};
  }
  if (*c == ',') {
    tok_.advance();
    c = tok_.peek();
    if (c && *c == ']') return std::unexpected(with_path(tok_.error_at_peek("trailing comma")));
  }
  return std::unexpected(with_path(tok_.error_at_peek("trailing characters")));
}

std::expected<void, JsonError> JsonReader::skip_value() {
  const auto skip_one = [this]() -> std::expected<void, JsonError> {
    VISTREL_TRY(auto kind, peek_kind());
    switch (kind) {
      case JsonValueKind::object:
        return enter(true);
      case JsonValueKind::array:
        return enter(false);
      case JsonValueKind::string:
        value_starts();
        if (auto r = tok_.scan_string(scratch_); !r) return std::unexpected(with_path(std::move(r.error())));
        return {};
      case JsonValueKind::number:
        value_starts();
        if (auto r = tok_.scan_number(); !r) return std::unexpected(with_path(std::move(r.error())));
        return {};
      case JsonValueKind::boolean:
      case JsonValueKind::null:
        value_starts();
        if (auto r = tok_.scan_literal(); !r) return std::unexpected(with_path(std::move(r.error())));
        return {};
    }
    return {};
  };
  const std::size_t outer = frames_.size();
  VISTREL_TRY_VOID(skip_one());
  while (frames_.size() > outer) {
    if (frames_.back().object) {
      VISTREL_TRY(auto k, next_key());
      if (!k) continue;
    } else {
      VISTREL_TRY(auto e, next_element());
      if (!e) continue;
    }
    VISTREL_TRY_VOID(skip_one());
  }
  return {};
}

std::expected<JsonRawValue, JsonError> JsonReader::read_raw_value() {
  return read_raw_value_with([](JsonReader& r) { return r.skip_value(); });
}

std::expected<JsonRawValue, JsonError> JsonReader::read_raw_value_with(
    const std::function<std::expected<void, JsonError>(JsonReader&)>& walk) {
  if (!tok_.peek()) return std::unexpected(with_path(tok_.error_here("EOF while parsing a value")));
  JsonRawValue raw;
  raw.start = tok_.peek_position();
  raw.path = path_;
  const std::size_t begin = tok_.offset();
  VISTREL_TRY_VOID(walk(*this));
  raw.text = tok_.text().substr(begin, tok_.offset() - begin);
  return raw;
}

std::expected<nlohmann::ordered_json, JsonError> JsonReader::read_value_at() {
  using json = nlohmann::ordered_json;
  VISTREL_TRY(auto kind, peek_kind());
  switch (kind) {
    case JsonValueKind::null:
      VISTREL_TRY_VOID(read_null());
      return json(nullptr);
    case JsonValueKind::boolean: {
      VISTREL_TRY(auto b, read_bool());
      return json(b);
    }
    case JsonValueKind::string: {
      VISTREL_TRY(auto s, read_string());
      return json(std::move(s));
    }
    case JsonValueKind::number: {
      VISTREL_TRY(auto n, read_number());
      switch (n.kind) {
        case JsonNumber::Kind::unsigned_integer:
          return json(n.u);
        case JsonNumber::Kind::signed_integer:
          return json(n.i);
        case JsonNumber::Kind::floating:
          return json(n.f);
      }
      return json(n.f);
    }
    case JsonValueKind::array: {
      VISTREL_TRY_VOID(enter(false));
      json arr = json::array();
      for (std::size_t index = 0;; ++index) {
        VISTREL_TRY(auto more, next_element());
        if (!more) break;
        JsonPathGuard guard(*this, index);
        VISTREL_TRY(auto v, read_value_at());
        arr.get_ref<json::array_t&>().push_back(std::move(v));
      }
      return arr;
    }
    case JsonValueKind::object: {
      VISTREL_TRY_VOID(enter(true));
      json obj = json::object();
      auto& members = obj.get_ref<json::object_t&>();
      std::unordered_set<std::string> seen;
      for (;;) {
        VISTREL_TRY(auto key, next_key());
        if (!key) break;
        const std::string& k = *key;
        bool duplicate = false;
        if (members.size() < kLinearKeyCheck) {
          duplicate = std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
        } else {
          if (seen.empty()) {
            for (const auto& m : members) seen.insert(m.first);
          }
          duplicate = !seen.insert(k).second;
        }
        if (duplicate) return std::unexpected(data_error(fmt::format("duplicate key `{}`", k)));
        JsonPathGuard guard(*this, std::string_view(k));
        VISTREL_TRY(auto v, read_value_at());
        // Appended directly: the map's own emplace searches for the key again.
        static_cast<json::object_t::Container&>(members).emplace_back(std::move(*key), std::move(v));
      }
      return obj;
    }
  }
  return json();
}

std::expected<nlohmann::ordered_json, JsonError> JsonReader::read_value() { return read_value_at(); }

std::expected<void, JsonError> JsonReader::finish() {
  if (tok_.peek()) return std::unexpected(with_path(tok_.error_at_peek("trailing characters")));
  return {};
}

std::expected<nlohmann::ordered_json, JsonError> parse_json(std::string_view text, const JsonReadOptions& options) {
  JsonReader reader(text, options);
  auto value = reader.read_value();
  if (!value) return value;
  if (!options.allow_trailing) {
    VISTREL_TRY_VOID(reader.finish());
  }
  return value;
}

std::expected<void, JsonError> for_each_json_member(
    JsonReader& reader, const std::function<std::expected<void, JsonError>(JsonReader&, std::string_view)>& fn) {
  VISTREL_TRY_VOID(reader.begin_object());
  for (;;) {
    VISTREL_TRY(auto key, reader.next_key());
    if (!key) return {};
    JsonPathGuard guard(reader, std::string_view(*key));
    VISTREL_TRY_VOID(fn(reader, *key));
  }
}

std::expected<void, JsonError> for_each_json_element(
    JsonReader& reader, const std::function<std::expected<void, JsonError>(JsonReader&, std::size_t)>& fn) {
  VISTREL_TRY_VOID(reader.begin_array());
  for (std::size_t index = 0;; ++index) {
    VISTREL_TRY(auto more, reader.next_element());
    if (!more) return {};
    JsonPathGuard guard(reader, index);
    VISTREL_TRY_VOID(fn(reader, index));
  }
}

std::string json_record_expectation(const JsonRecordSpec& spec) {
  const std::size_t n = spec.fields.size();
  return fmt::format("struct {} with {} element{}", spec.type_name, n, n == 1 ? "" : "s");
}

std::expected<void, JsonError> read_json_record(JsonReader& reader, const JsonRecordSpec& spec,
                                                const JsonFieldReader& read_field, const JsonExtraMemberReader& extra) {
  VISTREL_TRY(auto kind, reader.peek_kind());
  const auto& fields = spec.fields;

  if (kind == JsonValueKind::object) {
    VISTREL_TRY_VOID(reader.begin_object());
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      VISTREL_TRY(auto key, reader.next_key());
      if (!key) break;
      const std::string& k = *key;
      const auto it = std::find_if(fields.begin(), fields.end(), [&](const JsonFieldSpec& f) { return f.name == k; });
      if (it != fields.end()) {
        const auto index = static_cast<std::size_t>(it - fields.begin());
        if (seen[index]) return std::unexpected(reader.data_error(fmt::format("duplicate field `{}`", k)));
        seen[index] = true;
        JsonPathGuard guard(reader, std::string_view(k));
        VISTREL_TRY_VOID(read_field(reader, index));
      } else if (extra) {
        JsonPathGuard guard(reader, std::string_view(k));
        VISTREL_TRY_VOID(extra(reader, k));
      } else {
        VISTREL_TRY_VOID(reader.skip_value());
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == JsonFieldPresence::required) {
        return std::unexpected(reader.data_error(fmt::format("missing field `{}`", fields[i].name)));
      }
    }
    return {};
  }

  if (kind == JsonValueKind::array && spec.accept_array_form) {
    VISTREL_TRY_VOID(reader.begin_array());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      VISTREL_TRY(auto more, reader.next_element());
      if (!more) {
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].presence != JsonFieldPresence::defaulted) {
            return std::unexpected(
                reader.data_error(fmt::format("invalid length {}, expected {}", i, json_record_expectation(spec))));
          }
        }
        return {};
      }
      JsonPathGuard guard(reader, i);
      VISTREL_TRY_VOID(read_field(reader, i));
    }
    return reader.end_array_exact();
  }

  VISTREL_TRY(auto found, reader.describe_next());
  return std::unexpected(reader.invalid_type(found, fmt::format("struct {}", spec.type_name)));
}

}  // namespace vistrel::core
