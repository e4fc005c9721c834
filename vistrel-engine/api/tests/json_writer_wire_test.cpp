// The compact writer's layout, one table: what every record and generic value comes out as.
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "vistrel/engine/api/response.hpp"

#include "../fuzz/fuzz_types.hpp"

namespace api = vistrel::engine::api;
using namespace std::chrono;

namespace {

// A seed of fuzz_json_writer: one operation byte (4 double, 5 float, 9 date-time) and the
// value's bytes, as that target reads its input.
template <class T>
void writer_seed(char op, T value) {
  std::string seed(1 + sizeof(T), op);
  std::memcpy(seed.data() + 1, &value, sizeof(T));
  api::fuzz::write_seed("fuzz_json_writer", seed);
}

}  // namespace

TEST(JsonWriter, Table) {
  const auto f64 = [](double v) {
    writer_seed(4, v);
    std::string s;
    vistrel::core::json_append_f64(s, v);
    return s;
  };
  const auto f32 = [](float v) {
    writer_seed(5, v);
    std::string s;
    vistrel::core::json_append_f32(s, v);
    return s;
  };
  const auto dt = [](api::Instant t) {
    writer_seed(9, t.time_since_epoch().count());
    std::string s;
    vistrel::core::json_append_datetime(s, t);
    return s;
  };
  const auto generic = [](const api::JsonValue& v) {
    std::string s;
    vistrel::core::json_append_value(s, v);
    return s;
  };
  const api::Instant base = sys_days{2024y / 1 / 15} + 10h;
  struct Row {
    std::string got, want;
  };
  const Row rows[] = {
      {f64(3.0), "3.0"},
      {f64(1e16), "1e16"},
      {f64(1e15), "1000000000000000.0"},
      {f64(0.00001), "0.00001"},
      {f64(0.000001), "1e-6"},
      {f64(1.5e-7), "1.5e-7"},
      {f64(1.2345e20), "1.2345e20"},
      {f64(12.34), "12.34"},
      {f64(0.0), "0.0"},
      {f64(-0.0), "-0.0"},
      {f64(std::numeric_limits<double>::quiet_NaN()), "null"},
      {f64(-std::numeric_limits<double>::infinity()), "null"},
      {f32(0.000001f), "0.000001"},
      {f32(1e13f), "1e13"},
      {f32(0.1f), "0.1"},
      {f64(static_cast<double>(0.1f)), "0.10000000149011612"},
      {generic(api::JsonValue(static_cast<double>(0.95f))), "0.949999988079071"},
      {dt(base + 123ms), "\"2024-01-15T10:00:00.123Z\""},
      {dt(base + 123456us), "\"2024-01-15T10:00:00.123456Z\""},
      {dt(base + 1ns), "\"2024-01-15T10:00:00.000000001Z\""},
      {dt(base), "\"2024-01-15T10:00:00Z\""},
      {generic(api::JsonValue(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615"},
      {generic(api::JsonValue("l\nt\t\x01\"\\/\xC3\xA9")), "\"l\\nt\\t\\u0001\\\"\\\\/\xC3\xA9\""},
      {generic(api::JsonValue::parse(R"({"message":"m","error":"e","b":{"z":1,"a":[]}})")),
       R"({"b":{"a":[],"z":1},"error":"e","message":"m"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);

  // Commas stay right around omitted members.
  std::string out;
  auto w = api::json_write_object_begin(out);
  api::json_write_field_opt_string(w, "a", std::nullopt);
  api::json_write_field_u64(w, "b", 1);
  api::json_write_object_end(w);
  EXPECT_EQ(out, R"({"a":null,"b":1})");
  std::string empty;
  auto e = api::json_write_object_begin(empty, false);
  api::json_write_object_end(e);
  EXPECT_EQ(empty, "{}");
}
