#pragma once
// How a handler's result becomes an HTTP response, and the member writers typed records are
// written with (compact JSON straight into the body's buffer, members in declared order).
#include <chrono>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/enums.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::api {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;
using JsonValue = nlohmann::ordered_json;

// A handler's failure: the status it answers with and its JSON body.
struct ErrorPair {
  std::uint16_t status = 500;
  JsonValue body;
};

template <class T>
using HandlerResult = std::expected<T, ErrorPair>;

// ---- member writers ----

// Where the object being written stands: opened and closed at once (no members), before its
// first member, or after one.
enum class ObjectPosition : std::uint8_t { empty, first, rest };

struct ObjectWriter {
  std::string& out;
  ObjectPosition position = ObjectPosition::first;
};

// "{" (or "{}" at once for a record without members).
ObjectWriter json_write_object_begin(std::string& out, bool has_members = true);
// "}" unless the object is in the empty position.
void json_write_object_end(ObjectWriter& w);
// The separator and the key with its ":"; the caller appends the value.
void json_write_key(ObjectWriter& w, std::string_view key);

void json_write_field_bool(ObjectWriter& w, std::string_view key, bool v);
void json_write_field_opt_bool(ObjectWriter& w, std::string_view key, std::optional<bool> v);
void json_write_field_i32(ObjectWriter& w, std::string_view key, std::int32_t v);
void json_write_field_opt_i32(ObjectWriter& w, std::string_view key, std::optional<std::int32_t> v);
void json_write_field_u32(ObjectWriter& w, std::string_view key, std::uint32_t v);
void json_write_field_i64(ObjectWriter& w, std::string_view key, std::int64_t v);
void json_write_field_opt_i64(ObjectWriter& w, std::string_view key, std::optional<std::int64_t> v);
void json_write_field_u64(ObjectWriter& w, std::string_view key, std::uint64_t v);
void json_write_field_u64_b(ObjectWriter& w, std::string_view key, std::uint64_t v);
void json_write_field_opt_u64(ObjectWriter& w, std::string_view key, std::optional<std::uint64_t> v);
void json_write_field_opt_u8(ObjectWriter& w, std::string_view key, std::optional<std::uint8_t> v);
void json_write_field_opt_u16(ObjectWriter& w, std::string_view key, std::optional<std::uint16_t> v);
void json_write_field_f32(ObjectWriter& w, std::string_view key, float v);
void json_write_field_f64(ObjectWriter& w, std::string_view key, double v);
void json_write_field_opt_f64(ObjectWriter& w, std::string_view key, std::optional<double> v);
void json_write_field_str(ObjectWriter& w, std::string_view key, std::string_view v);
void json_write_field_opt_string(ObjectWriter& w, std::string_view key, const std::optional<std::string>& v);
void json_write_field_string_list(ObjectWriter& w, std::string_view key, const std::vector<std::string>& v);
void json_write_field_opt_string_list(ObjectWriter& w, std::string_view key,
                                      const std::optional<std::vector<std::string>>& v);
void json_write_field_datetime(ObjectWriter& w, std::string_view key, Instant v);
void json_write_field_opt_datetime(ObjectWriter& w, std::string_view key, std::optional<Instant> v);
// Generic values are re-written compactly with their object keys sorted.
void json_write_field_value(ObjectWriter& w, std::string_view key, const JsonValue& v);
void json_write_field_opt_value(ObjectWriter& w, std::string_view key, const std::optional<JsonValue>& v);
// "defaultMode": "ask" | "always" | "never".
void json_write_field_default_mode(ObjectWriter& w, HdDefaultMode mode);

struct PaginationInfo {
  std::uint32_t limit = 0;
  std::uint32_t offset = 0;
  std::int64_t total = 0;
  friend bool operator==(const PaginationInfo&, const PaginationInfo&) = default;
};
// "pagination": {"limit":..,"offset":..,"total":..}.
void json_write_pagination(ObjectWriter& w, const PaginationInfo& p);

// ---- conversions ----

// Runs `write(buffer)` into a buffer of 128 bytes: 200 "application/json" with the buffer as the
// body, or 500 "text/plain; charset=utf-8" with the failure's text when the buffer cannot grow.
template <class Write>
server::Response write_json_response(Write&& write) {
  std::string out;
  try {
    out.reserve(128);
    write(out);
  } catch (const std::bad_alloc&) {
    return server::Response::text(500, "failed to write the JSON body: out of memory");
  } catch (const std::length_error&) {
    return server::Response::text(500, "failed to write the JSON body: body too large");
  }
  return server::Response::json(200, std::move(out));
}

// A generic value (object keys sorted), 200.
server::Response json_value_into_response(const JsonValue& value);
server::Response json_value_into_response(const nlohmann::json& value);
// The pair's body, with the pair's status.
server::Response error_pair_into_response(const ErrorPair& pair);
server::Response handler_result_into_response(const HandlerResult<JsonValue>& result);

// {"error": message} with the status.
server::Response error_json_400(std::string_view message);
server::Response error_json_500(std::string_view message);
server::Response error_json_502(std::string_view message);
server::Response error_json_with_status(std::uint16_t status, std::string message);
ErrorPair error_pair_with_status(std::uint16_t status, std::string message);

// An export's outcome as a handler result: the value unchanged, or 500 {"error": the error's
// text, its message followed by each cause after ": "}.
template <class T, runtime::ComponentError E>
HandlerResult<T> export_error_reply(std::expected<T, E> outcome) {
  if (outcome) return std::move(*outcome);
  return std::unexpected(error_pair_with_status(500, outcome.error().to_string()));
}

// A typed record through its `write_json(std::string&, const T&)`; an error pair as above.
template <class T>
server::Response record_into_response(const HandlerResult<T>& result) {
  if (!result) return error_pair_into_response(result.error());
  return write_json_response([&](std::string& out) { write_json(out, *result); });
}
template <class T>
server::Response record_into_response(const T& value) {
  return write_json_response([&](std::string& out) { write_json(out, value); });
}

// A record's compact JSON text (WebSocket messages, stored texts).
template <class T>
std::string to_json_string(const T& value) {
  std::string out;
  out.reserve(128);
  write_json(out, value);
  return out;
}

}  // namespace vistrel::engine::api
