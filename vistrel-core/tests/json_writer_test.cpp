#include "vistrel/core/json_writer.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

using namespace vistrel::core;
using nlohmann::ordered_json;

namespace {

std::string f64_text(double v) {
  std::string s;
  json_append_f64(s, v);
  return s;
}
std::string f32_text(float v) {
  std::string s;
  json_append_f32(s, v);
  return s;
}
std::string string_text(std::string_view v) {
  std::string s;
  json_append_string(s, v);
  return s;
}

}  // namespace

TEST(JsonWriter, Float64Layout) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {9007199254740992.0, "9007199254740992.0"},
      {12.34, "12.34"},
      {-12.5, "-12.5"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.0000123, "0.0000123"},
      {1.5e-7, "1.5e-7"},
      {1.2345e20, "1.2345e20"},
      {0.1, "0.1"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.95f), "0.949999988079071"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(f64_text(v), want) << want;
}

TEST(JsonWriter, Float32Layout) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},
      {0.95f, "0.95"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {3.0f, "3.0"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(f32_text(v), want) << want;
  // Inside a generic value a 32-bit float is widened first.
  EXPECT_EQ(to_json_text(ordered_json(0.1f)), "0.10000000149011612");
}

TEST(JsonWriter, FloatsReadBackBitForBit) {
  std::mt19937_64 rng(20240115);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = f64_text(d);
    auto back = parse_json(text);
    ASSERT_THAT(back, IsOk()) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d)) << text;

    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    const std::string ftext = f32_text(f);
    auto fback = parse_json(ftext);
    ASSERT_THAT(fback, IsOk()) << ftext;
    EXPECT_EQ(static_cast<float>(fback->get<double>()), f) << ftext;
  }
}

TEST(JsonWriter, Integers) {
  std::string s;
  json_append_u64(s, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(s, "18446744073709551615");
  s.clear();
  json_append_i64(s, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s, "-9223372036854775808");
  EXPECT_EQ(to_json_text(ordered_json::parse("[0,-0,7,-7]")), "[0,0,7,-7]");
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"line\nfeed", R"("line\nfeed")"},
      {"tab\t", R"("tab\t")"},
      {"\x01", R"("\u0001")"},
      {"\x1b", R"("\u001b")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\r", R"("\b\f\r")"},
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\x7f", "\"\x7f\""},
      {"accent é 中 😀", "\"accent é 中 😀\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xe2\x82", "\"cut \xEF\xBF\xBD\""},
      {"", R"("")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(string_text(in), want) << want;
}

TEST(JsonWriter, GenericObjectsAreSortedByKeyBytes) {
  ordered_json v;
  v["message"] = "m";
  v["error"] = "e";
  EXPECT_EQ(to_json_text(v), R"({"error":"e","message":"m"})");
  EXPECT_EQ(to_json_text(v, JsonKeyOrder::as_stored), R"({"message":"m","error":"e"})");

  ordered_json nested = ordered_json::parse(R"({"b":[{"z":1,"a":2}],"B":null,"é":true,"a":{}})");
  EXPECT_EQ(to_json_text(nested), R"({"B":null,"a":{},"b":[{"a":2,"z":1}],"é":true})");
  EXPECT_EQ(to_json_text(ordered_json::array()), "[]");
  EXPECT_EQ(to_json_text(ordered_json::object()), "{}");

  nlohmann::json plain = {{"y", 1.5}, {"x", {1, 2}}};
  EXPECT_EQ(to_json_text(plain), R"({"x":[1,2],"y":1.5})");
  EXPECT_EQ(to_json_text(ordered_json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonWriter, ReadWriteIsCanonical) {
  const std::pair<const char*, const char*> cases[] = {
      {" { \"b\" : [ 1 , 2.50 , -3e2 ] ,\n \"a\" : \"\\u00e9\\/\" } ", R"({"a":"é/","b":[1,2.5,-300.0]})"},
      {"[true,false,null,\"\\u001F\"]", R"([true,false,null,"\u001f"])"},
      {"1E400000000000000000000", nullptr},
  };
  for (const auto& [in, want] : cases) {
    auto v = parse_json(in);
    if (!want) {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(to_json_text(*v), want);
  }
}

TEST(JsonWriter, DateTimes) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days{2024y / January / 15} + 10h + 5min + 7s;
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds{0}, R"("2024-01-15T10:05:07Z")"},
      {milliseconds{123}, R"("2024-01-15T10:05:07.123Z")"},
      {microseconds{123456}, R"("2024-01-15T10:05:07.123456Z")"},
      {nanoseconds{1}, R"("2024-01-15T10:05:07.000000001Z")"},
      {microseconds{1000}, R"("2024-01-15T10:05:07.001Z")"},
  };
  for (const auto& [extra, want] : cases) {
    std::string s;
    json_append_datetime(s, base + extra);
    EXPECT_EQ(s, want);
  }
  std::string before_epoch;
  json_append_datetime(before_epoch, sys_time<nanoseconds>{} - nanoseconds{1});
  EXPECT_EQ(before_epoch, R"("1969-12-31T23:59:59.999999999Z")");
  // Both ends of the nanosecond range (the first day once overflowed on the way).
  std::string first, last;
  json_append_datetime(first, sys_time<nanoseconds>::min());
  json_append_datetime(last, sys_time<nanoseconds>::max());
  EXPECT_EQ(first, R"("1677-09-21T00:12:43.145224192Z")");
  EXPECT_EQ(last, R"("2262-04-11T23:47:16.854775807Z")");
}

TEST(JsonStreamWriter, RecordsInFieldOrderWithCorrectSeparators) {
  std::string out;
  JsonWriter w(out);
  const std::optional<std::int64_t> absent;
  const std::optional<std::string> note = "n";
  w.begin_object()
      .member("z_first", 1)
      .member("name", "x")
      .member("absent", absent)
      .member("note", note)
      .member("ratio", 0.1f)
      .member("big", std::numeric_limits<std::uint64_t>::max())
      .member("list", std::vector<std::string>{"a", "b"})
      .member("flag", true);
  // A member left out entirely leaves no stray comma behind.
  w.key("empty").begin_object().end_object();
  w.key("items").begin_array().value(1).begin_array().end_array().null().end_array();
  w.member("extra", ordered_json::parse(R"({"b":1,"a":2})"));
  w.end_object();
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(out, R"({"z_first":1,"name":"x","absent":null,"note":"n","ratio":0.1,"big":18446744073709551615,)"
                 R"("list":["a","b"],"flag":true,"empty":{},"items":[1,[],null],"extra":{"a":2,"b":1}})");

  std::string empty;
  JsonWriter e(empty);
  e.begin_array().end_array();
  EXPECT_EQ(empty, "[]");
}

TEST(JsonWriter, PrettyLayout) {
  const auto doc = ordered_json::parse(R"({"b":[1,{"z":null,"a":[]}],"a":{},"c":"x","d":1.5})");
  EXPECT_EQ(to_json_text_pretty(doc),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"a\": [],\n      \"z\": null\n    }\n  ],\n"
            "  \"c\": \"x\",\n  \"d\": 1.5\n}");
  EXPECT_EQ(to_json_text_pretty(doc, JsonKeyOrder::as_stored),
            "{\n  \"b\": [\n    1,\n    {\n      \"z\": null,\n      \"a\": []\n    }\n  ],\n  \"a\": {},\n"
            "  \"c\": \"x\",\n  \"d\": 1.5\n}");
  // Scalars and empty containers stand alone; the text reads back as the same value.
  EXPECT_EQ(to_json_text_pretty(ordered_json::array()), "[]");
  EXPECT_EQ(to_json_text_pretty(ordered_json("t\n")), "\"t\\n\"");
  auto back = parse_json(to_json_text_pretty(doc));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(to_json_text(*back), to_json_text(doc));
}
