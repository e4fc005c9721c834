#include "vistrel/engine/api/response.hpp"

namespace vistrel::engine::api {

using core::json_append_bool;
using core::json_append_datetime;
using core::json_append_f32;
using core::json_append_f64;
using core::json_append_i64;
using core::json_append_null;
using core::json_append_string;
using core::json_append_u64;

ObjectWriter json_write_object_begin(std::string& out, bool has_members) {
  if (!has_members) {
    out += "{}";
    return {out, ObjectPosition::empty};
  }
  out += '{';
  return {out, ObjectPosition::first};
}

void json_write_object_end(ObjectWriter& w) {
  if (w.position != ObjectPosition::empty) w.out += '}';
}

void json_write_key(ObjectWriter& w, std::string_view key) {
  if (w.position != ObjectPosition::first) w.out += ',';
  w.position = ObjectPosition::rest;
  json_append_string(w.out, key);
  w.out += ':';
}

void json_write_field_bool(ObjectWriter& w, std::string_view key, bool v) {
  json_write_key(w, key);
  json_append_bool(w.out, v);
}

void json_write_field_opt_bool(ObjectWriter& w, std::string_view key, std::optional<bool> v) {
  json_write_key(w, key);
  if (v)
    json_append_bool(w.out, *v);
  else
    json_append_null(w.out);
}

void json_write_field_i32(ObjectWriter& w, std::string_view key, std::int32_t v) {
  json_write_key(w, key);
  json_append_i64(w.out, v);
}

void json_write_field_opt_i32(ObjectWriter& w, std::string_view key, std::optional<std::int32_t> v) {
  json_write_key(w, key);
  if (v)
    json_append_i64(w.out, *v);
  else
    json_append_null(w.out);
}

void json_write_field_u32(ObjectWriter& w, std::string_view key, std::uint32_t v) {
  json_write_key(w, key);
  json_append_u64(w.out, v);
}

void json_write_field_i64(ObjectWriter& w, std::string_view key, std::int64_t v) {
  json_write_key(w, key);
  json_append_i64(w.out, v);
}

void json_write_field_opt_i64(ObjectWriter& w, std::string_view key, std::optional<std::int64_t> v) {
  json_write_key(w, key);
  if (v)
    json_append_i64(w.out, *v);
  else
    json_append_null(w.out);
}

void json_write_field_u64(ObjectWriter& w, std::string_view key, std::uint64_t v) {
  json_write_key(w, key);
  json_append_u64(w.out, v);
}

void json_write_field_u64_b(ObjectWriter& w, std::string_view key, std::uint64_t v) { json_write_field_u64(w, key, v); }

void json_write_field_opt_u64(ObjectWriter& w, std::string_view key, std::optional<std::uint64_t> v) {
  json_write_key(w, key);
  if (v)
    json_append_u64(w.out, *v);
  else
    json_append_null(w.out);
}

void json_write_field_opt_u8(ObjectWriter& w, std::string_view key, std::optional<std::uint8_t> v) {
  json_write_key(w, key);
  if (v)
    json_append_u64(w.out, *v);
  else
    json_append_null(w.out);
}

void json_write_field_opt_u16(ObjectWriter& w, std::string_view key, std::optional<std::uint16_t> v) {
  json_write_key(w, key);
  if (v)
    json_append_u64(w.out, *v);
  else
    json_append_null(w.out);
}

void json_write_field_f32(ObjectWriter& w, std::string_view key, float v) {
  json_write_key(w, key);
  json_append_f32(w.out, v);
}

void json_write_field_f64(ObjectWriter& w, std::string_view key, double v) {
  json_write_key(w, key);
  json_append_f64(w.out, v);
}

void json_write_field_opt_f64(ObjectWriter& w, std::string_view key, std::optional<double> v) {
  json_write_key(w, key);
  if (v)
    json_append_f64(w.out, *v);
  else
    json_append_null(w.out);
}

void json_write_field_str(ObjectWriter& w, std::string_view key, std::string_view v) {
  json_write_key(w, key);
  json_append_string(w.out, v);
}

void json_write_field_opt_string(ObjectWriter& w, std::string_view key, const std::optional<std::string>& v) {
  json_write_key(w, key);
  if (v)
    json_append_string(w.out, *v);
  else
    json_append_null(w.out);
}

namespace {
void append_string_list(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    json_append_string(out, v[i]);
  }
  out += ']';
}
}  // namespace

void json_write_field_string_list(ObjectWriter& w, std::string_view key, const std::vector<std::string>& v) {
  json_write_key(w, key);
  append_string_list(w.out, v);
}

void json_write_field_opt_string_list(ObjectWriter& w, std::string_view key,
                                      const std::optional<std::vector<std::string>>& v) {
  json_write_key(w, key);
  if (v)
    append_string_list(w.out, *v);
  else
    json_append_null(w.out);
}

void json_write_field_datetime(ObjectWriter& w, std::string_view key, Instant v) {
  json_write_key(w, key);
  json_append_datetime(w.out, v);
}

void json_write_field_opt_datetime(ObjectWriter& w, std::string_view key, std::optional<Instant> v) {
  json_write_key(w, key);
  if (v)
    json_append_datetime(w.out, *v);
  else
    json_append_null(w.out);
}

void json_write_field_value(ObjectWriter& w, std::string_view key, const JsonValue& v) {
  json_write_key(w, key);
  core::json_append_value(w.out, v, core::JsonKeyOrder::sorted);
}

void json_write_field_opt_value(ObjectWriter& w, std::string_view key, const std::optional<JsonValue>& v) {
  json_write_key(w, key);
  if (v)
    core::json_append_value(w.out, *v, core::JsonKeyOrder::sorted);
  else
    json_append_null(w.out);
}

void json_write_field_default_mode(ObjectWriter& w, HdDefaultMode mode) {
  json_write_field_str(w, "defaultMode", wire_text(mode));
}

void json_write_pagination(ObjectWriter& w, const PaginationInfo& p) {
  json_write_key(w, "pagination");
  ObjectWriter inner = json_write_object_begin(w.out);
  json_write_field_u32(inner, "limit", p.limit);
  json_write_field_u32(inner, "offset", p.offset);
  json_write_field_i64(inner, "total", p.total);
  json_write_object_end(inner);
}

server::Response json_value_into_response(const JsonValue& value) {
  return write_json_response(
      [&](std::string& out) { core::json_append_value(out, value, core::JsonKeyOrder::sorted); });
}

server::Response json_value_into_response(const nlohmann::json& value) {
  return write_json_response([&](std::string& out) { core::json_append_value(out, value); });
}

server::Response error_pair_into_response(const ErrorPair& pair) {
  auto response = json_value_into_response(pair.body);
  response.status = pair.status;
  return response;
}

server::Response handler_result_into_response(const HandlerResult<JsonValue>& result) {
  if (!result) return error_pair_into_response(result.error());
  return json_value_into_response(*result);
}

ErrorPair error_pair_with_status(std::uint16_t status, std::string message) {
  JsonValue body = JsonValue::object();
  body["error"] = std::move(message);
  return {status, std::move(body)};
}

server::Response error_json_with_status(std::uint16_t status, std::string message) {
  return error_pair_into_response(error_pair_with_status(status, std::move(message)));
}

server::Response error_json_400(std::string_view message) { return error_json_with_status(400, std::string(message)); }
server::Response error_json_500(std::string_view message) { return error_json_with_status(500, std::string(message)); }
server::Response error_json_502(std::string_view message) { return error_json_with_status(502, std::string(message)); }

}  // namespace vistrel::engine::api
