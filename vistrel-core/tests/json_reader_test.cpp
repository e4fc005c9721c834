#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

using namespace vistrel::core;
using nlohmann::ordered_json;

namespace {

struct BadCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

std::string show(const std::string& s) {
  std::string out;
  json_append_string(out, s);
  return out;
}

template <class T>
std::optional<JsonError> error_of(const std::expected<T, JsonError>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(JsonReader, RejectsMalformedTextWithMessageAndPosition) {
  const BadCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"\n\n", "EOF while parsing a value", 3, 0},
      {"{", "EOF while parsing an object", 1, 1},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"[,1]", "expected value", 1, 2},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\\q\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"ok\xc0\xaf\"", "invalid unicode code point", 1, 4},        // overlong "/"
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 2},      // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point", 1, 2},  // above U+10FFFF
      {"\"\xe2\x82\"", "invalid unicode code point", 1, 2},          // cut sequence
      {"NaN", "expected value", 1, 1},
      {"Infinity", "expected value", 1, 1},
      {"-Infinity", "invalid number", 1, 2},
      {"[1, nan]", "expected ident", 1, 6},
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {"-", "EOF while parsing a value", 1, 1},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"1e400", "number out of range", 1, 5},
      {"-1e400", "number out of range", 1, 6},
      {"{\"a\":1} x", "trailing characters", 1, 9},
      {"[1]\n\n  ]", "trailing characters", 3, 3},
      {"{\n  \"a\": tru\n}", "expected ident", 2, 11},
      {"// c\n{}", "expected value", 1, 1},
      {"'a'", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"{\"a\":1,\"a\":2}", "duplicate key `a`", 1, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.text));
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().position.line, c.line);
    EXPECT_EQ(r.error().position.column, c.column);
  }
}

TEST(JsonReader, ErrorTextNamesPathAndPosition) {
  auto r = parse_json("{\"a\": [1, {\"b\": \"x\", \"b\": 2}]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JsonErrorKind::data);
  EXPECT_EQ(r.error().path.to_string(), "a[1]");
  EXPECT_EQ(r.error().to_string(), "a[1]: duplicate key `b` at line 1 column 25");

  auto cut = parse_json("{\"tags\": [\"a\", ");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, JsonErrorKind::syntax);
  EXPECT_EQ(cut.error().to_string(), "tags: EOF while parsing a value at line 1 column 15");

  auto top = parse_json("[1,]");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().to_string(), "trailing comma at line 1 column 4");
}

TEST(JsonReader, DepthLimit) {
  EXPECT_TRUE(parse_json(nested_arrays(128)));
  auto deep = parse_json(nested_arrays(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().position.column, 129u);

  // Objects count the same as arrays.
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"k\":";
  objects += "1" + std::string(129, '}');
  EXPECT_FALSE(parse_json(objects));

  // A body reader that allows 127 levels.
  JsonReadOptions body{.max_depth = 127};
  EXPECT_TRUE(parse_json(nested_arrays(127), body));
  EXPECT_FALSE(parse_json(nested_arrays(128), body));

  // Skipping an unknown member is bounded the same way. The reader keeps a view: the text must outlive it.
  const std::string deep_text = nested_arrays(129);
  JsonReader skip(deep_text);
  EXPECT_FALSE(skip.skip_value());
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    nlohmann::detail::value_t type;
    std::string written;
  };
  using vt = nlohmann::detail::value_t;
  const Case cases[] = {
      {"0", vt::number_unsigned, "0"},
      {"-0", vt::number_unsigned, "0"},
      {"18446744073709551615", vt::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", vt::number_integer, "-9223372036854775808"},
      {"-1", vt::number_integer, "-1"},
      {"18446744073709551616", vt::number_float, "1.8446744073709552e19"},
      {"-9223372036854775809", vt::number_float, "-9.223372036854776e18"},
      {"1.5", vt::number_float, "1.5"},
      {"1E2", vt::number_float, "100.0"},
      {"2.5e-3", vt::number_float, "0.0025"},
      {"1e-400", vt::number_float, "0.0"},
      {"-1e-400", vt::number_float, "-0.0"},
      {"5e-324", vt::number_float, "5e-324"},
      {"1.7976931348623157e308", vt::number_float, "1.7976931348623157e308"},
      {"0.1000000000000000055511151231257827", vt::number_float, "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(to_json_text(*v), c.written);
  }
}

TEST(JsonReader, StringsDecodeEscapesAndUnicode) {
  auto v = parse_json(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "\u0000x", "é中😀"])");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ((*v)[0], "a\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ((*v)[2], "\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[3].get<std::string>(), std::string("\0x", 2));
  EXPECT_EQ((*v)[4], "é中😀");
  // 0x7F is not a control byte.
  EXPECT_TRUE(parse_json("\"\x7f\""));
}

TEST(JsonReader, ObjectsKeepDocumentOrderAndLargeObjectsStillRejectDuplicates) {
  auto v = parse_json(R"({"b":1,"a":{"z":null,"y":[true,false]}})");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->begin().key(), "b");
  EXPECT_EQ(to_json_text(*v, JsonKeyOrder::as_stored), R"({"b":1,"a":{"z":null,"y":[true,false]}})");

  std::string big = "{";
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto ok = parse_json(big.substr(0, big.size() - 1) + "}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 100u);
  auto dup = parse_json(big + "\"k57\":0}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate key `k57`");
}

TEST(JsonReader, TrailingBytesCanBeAllowed) {
  EXPECT_FALSE(parse_json("{} {}"));
  EXPECT_TRUE(parse_json("{} garbage", {.allow_trailing = true}));
  EXPECT_TRUE(parse_json(" {} \n\t\r "));
}

TEST(JsonPullReader, TypedScalarsReportTypeAndRange) {
  struct Case {
    const char* text;
    const char* reader;
    std::string message;
  };
  const Case cases[] = {
      {R"("x")", "bool", R"(invalid type: string "x", expected a boolean)"},
      {"5", "string", "invalid type: integer `5`, expected a string"},
      {"-1.5", "string", "invalid type: floating point `-1.5`, expected a string"},
      {"1.0", "i64", "invalid type: floating point `1.0`, expected i64"},
      {"null", "string", "invalid type: null, expected a string"},
      {"{}", "string", "invalid type: map, expected a string"},
      {"[]", "bool", "invalid type: sequence, expected a boolean"},
      {"true", "f64", "invalid type: boolean `true`, expected f64"},
      {"-1", "u64", "invalid value: integer `-1`, expected u64"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"256", "u8", "invalid value: integer `256`, expected u8"},
      {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551616", "u64", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonReader r(c.text);
    const std::string which = c.reader;
    std::optional<JsonError> err;
    if (which == "bool") err = error_of(r.read_bool());
    if (which == "string") err = error_of(r.read_string());
    if (which == "i64") err = error_of(r.read_i64());
    if (which == "u64") err = error_of(r.read_u64());
    if (which == "u32") err = error_of(r.read_u32());
    if (which == "u8") err = error_of(r.read_u8());
    if (which == "f64") err = error_of(r.read_f64());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, c.message);
    EXPECT_EQ(err->kind, JsonErrorKind::data);
  }

  JsonReader ok(R"([4294967295, 255, -9223372036854775808, 18446744073709551615, 7, null, 2])");
  ASSERT_TRUE(ok.begin_array());
  ASSERT_TRUE(*ok.next_element());
  EXPECT_EQ(*ok.read_u32(), 4294967295u);
  ASSERT_TRUE(*ok.next_element());
  EXPECT_EQ(*ok.read_u8(), 255);
  ASSERT_TRUE(*ok.next_element());
  EXPECT_EQ(*ok.read_i64(), std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(*ok.next_element());
  EXPECT_EQ(*ok.read_u64(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(*ok.next_element());
  EXPECT_EQ(*ok.read_f64(), 7.0);
  ASSERT_TRUE(*ok.next_element());
  EXPECT_TRUE(*ok.read_if_null());
  ASSERT_TRUE(*ok.next_element());
  EXPECT_FALSE(*ok.read_if_null());
  // The unread element is skipped by the next call.
  EXPECT_FALSE(*ok.next_element());
  EXPECT_TRUE(ok.finish());
}

TEST(JsonPullReader, UnreadMemberValuesAreSkippedWithFullChecks) {
  JsonReader r(R"({"skip": {"deep": [1, {"x": "y"}]}, "take": "v", "bad": [1 2]})");
  ASSERT_TRUE(r.begin_object());
  EXPECT_EQ(**r.next_key(), "skip");
  EXPECT_EQ(**r.next_key(), "take");
  EXPECT_EQ(*r.read_string(), "v");
  EXPECT_EQ(**r.next_key(), "bad");
  auto end = r.next_key();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "expected `,` or `]`");
}

namespace {

struct Setup {
  std::string password;
};

std::expected<Setup, JsonError> read_setup(std::string_view text) {
  static constexpr std::array fields{JsonFieldSpec{"password", JsonFieldPresence::required}};
  const JsonRecordSpec spec{"SetupRequest", fields};
  JsonReader r(text, {.max_depth = 127});
  Setup s;
  auto ok = read_json_record(r, spec, [&](JsonReader& rr, std::size_t) -> std::expected<void, JsonError> {
    auto v = rr.read_string();
    if (!v) return std::unexpected(v.error());
    s.password = *v;
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return s;
}

struct Session {
  std::string name;
  std::optional<std::string> note;
  std::uint32_t minutes = 30;
};

std::expected<Session, JsonError> read_session(std::string_view text) {
  static constexpr std::array fields{JsonFieldSpec{"name", JsonFieldPresence::required},
                                     JsonFieldSpec{"note", JsonFieldPresence::optional},
                                     JsonFieldSpec{"minutes", JsonFieldPresence::defaulted}};
  const JsonRecordSpec spec{"StartSessionRequest", fields};
  JsonReader r(text);
  Session s;
  auto ok = read_json_record(r, spec, [&](JsonReader& rr, std::size_t i) -> std::expected<void, JsonError> {
    if (i == 0) {
      auto v = rr.read_string();
      if (!v) return std::unexpected(v.error());
      s.name = *v;
    } else if (i == 1) {
      auto null = rr.read_if_null();
      if (!null) return std::unexpected(null.error());
      if (*null) return {};
      auto v = rr.read_string();
      if (!v) return std::unexpected(v.error());
      s.note = *v;
    } else {
      auto v = rr.read_u32();
      if (!v) return std::unexpected(v.error());
      s.minutes = *v;
    }
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return s;
}

}  // namespace

TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    std::string error;  // empty: accepted
    JsonErrorKind kind = JsonErrorKind::data;
  };
  const Case cases[] = {
      {R"({"password":"pw"})", ""},
      {R"(["pw"])", ""},
      {R"({"password":"pw","extra":[1,2,{"x":null}],"more":{"a":[]}})", ""},
      {R"({"password":"pw"} trailing)", ""},  // the caller decides whether to call finish()
      {"{}", "missing field `password` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct SetupRequest with 1 element at line 1 column 2"},
      {R"(["a","b"])", "trailing characters at line 1 column 6", JsonErrorKind::syntax},
      {R"(["a",])", "trailing comma at line 1 column 6", JsonErrorKind::syntax},
      {R"("pw")", R"(invalid type: string "pw", expected struct SetupRequest at line 1 column 4)"},
      {"7", "invalid type: integer `7`, expected struct SetupRequest at line 1 column 1"},
      {R"({"password":"a","password":"b"})", "duplicate field `password` at line 1 column 27"},
      {R"({"password":5})", "password: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"([5])", "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0", JsonErrorKind::syntax},
      {R"({"password":"a)", "password: EOF while parsing a string at line 1 column 14", JsonErrorKind::syntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_setup(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->password, "pw");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
}

TEST(JsonRecord, OptionalAndDefaultedFieldsInBothForms) {
  auto full = read_session(R"(["n", "x", 5])");
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ(full->note, "x");
  EXPECT_EQ(full->minutes, 5u);

  auto defaulted = read_session(R"(["n", null])");
  ASSERT_THAT(defaulted, IsOk());
  EXPECT_FALSE(defaulted->note);
  EXPECT_EQ(defaulted->minutes, 30u);

  // An optional member still needs its element in the array form.
  auto short_array = read_session(R"(["n"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message, "invalid length 1, expected struct StartSessionRequest with 3 elements");

  auto object = read_session(R"({"name":"n"})");
  ASSERT_THAT(object, IsOk());
  EXPECT_FALSE(object->note);
  EXPECT_EQ(object->minutes, 30u);
}

TEST(JsonRecord, NestedPathsNameTheFailingMember) {
  // {"vocabulary": [{"word": ...}, ...]}
  static constexpr std::array outer{JsonFieldSpec{"vocabulary", JsonFieldPresence::optional}};
  static constexpr std::array inner{JsonFieldSpec{"word", JsonFieldPresence::required}};
  const auto read = [&](std::string_view text) {
    JsonReader r(text);
    std::vector<std::string> words;
    return read_json_record(r, {"RetranscribeRequest", outer}, [&](JsonReader& rr, std::size_t) {
      return for_each_json_element(rr, [&](JsonReader& er, std::size_t) {
        return read_json_record(er, {"VocabularyEntry", inner},
                                [&](JsonReader& wr, std::size_t) -> std::expected<void, JsonError> {
                                  auto w = wr.read_string();
                                  if (!w) return std::unexpected(w.error());
                                  words.push_back(*w);
                                  return {};
                                });
      });
    });
  };
  EXPECT_TRUE(read(R"({"vocabulary":[{"word":"a"},["b"]]})"));
  auto bad = read(R"({"vocabulary":[{"word":"a"},{"word":3}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "vocabulary[1].word: invalid type: integer `3`, expected a string at line 1 column 37");
  auto missing = read(R"({"vocabulary":[{}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "vocabulary[0]: missing field `word` at line 1 column 17");
}

TEST(JsonRecord, ExtraMembersCanBeKeptAndArrayFormRefused) {
  static constexpr std::array fields{JsonFieldSpec{"text", JsonFieldPresence::required}};
  const JsonRecordSpec spec{"SlackSendRequest", fields, false};
  nlohmann::ordered_json extras = nlohmann::ordered_json::object();
  JsonReader r(R"({"text":"hi","channel":"c","blocks":[1]})");
  auto ok = read_json_record(
      r, spec, [&](JsonReader& rr, std::size_t) { return rr.skip_value(); },
      [&](JsonReader& rr, std::string_view key) -> std::expected<void, JsonError> {
        auto v = rr.read_value();
        if (!v) return std::unexpected(v.error());
        extras[std::string(key)] = std::move(*v);
        return {};
      });
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_json_text(extras), R"({"blocks":[1],"channel":"c"})");

  JsonReader arr(R"(["hi"])");
  auto refused = read_json_record(arr, spec, [&](JsonReader& rr, std::size_t) { return rr.skip_value(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid type: sequence, expected struct SlackSendRequest");
}

TEST(JsonRawValue, SecondReadingKeepsPositionsAndPath) {
  const std::string doc = "{\n  \"content\": {\"data\": [1,\n    true]}}";
  JsonReader r(doc);
  ASSERT_TRUE(r.begin_object());
  ASSERT_EQ(**r.next_key(), "content");
  r.path().push_member("content");
  auto raw = r.read_raw_value();
  ASSERT_TRUE(raw) << raw.error().to_string();
  r.path().pop();
  EXPECT_EQ(raw->text, "{\"data\": [1,\n    true]}");
  EXPECT_EQ(raw->start.line, 2u);
  EXPECT_EQ(raw->start.column, 14u);
  ASSERT_FALSE(*r.next_key());
  EXPECT_TRUE(r.finish());

  JsonReader again(*raw);
  auto fail = for_each_json_member(again, [](JsonReader& m, std::string_view) {
    return for_each_json_element(m, [](JsonReader& e, std::size_t) -> std::expected<void, JsonError> {
      auto v = e.read_i64();
      if (!v) return std::expected<void, JsonError>(std::unexpected(v.error()));
      return std::expected<void, JsonError>();
    });
  });
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().to_string(), "content.data[1]: invalid type: boolean `true`, expected i64 at line 3 column 8");
}

TEST(JsonTokenizer, EveryTokenHasItsPlace) {
  JsonTokenizer t("{\n  \"k\\n\": [-1.5, true],\r\n\t\"z\":null }");
  struct Want {
    JsonTokenKind kind;
    std::size_t line;
    std::size_t column;
    std::string_view raw;
  };
  const Want want[] = {
      {JsonTokenKind::begin_object, 1, 1, "{"},
      {JsonTokenKind::string, 2, 3, "\"k\\n\""},
      {JsonTokenKind::colon, 2, 8, ":"},
      {JsonTokenKind::begin_array, 2, 10, "["},
      {JsonTokenKind::number, 2, 11, "-1.5"},
      {JsonTokenKind::comma, 2, 15, ","},
      {JsonTokenKind::true_literal, 2, 17, "true"},
      {JsonTokenKind::end_array, 2, 21, "]"},
      {JsonTokenKind::comma, 2, 22, ","},
      {JsonTokenKind::string, 3, 2, "\"z\""},
      {JsonTokenKind::colon, 3, 5, ":"},
      {JsonTokenKind::null_literal, 3, 6, "null"},
      {JsonTokenKind::end_object, 3, 11, "}"},
      {JsonTokenKind::end_of_input, 3, 11, ""},
  };
  for (const auto& w : want) {
    auto tok = t.next();
    ASSERT_TRUE(tok) << tok.error().to_string();
    SCOPED_TRACE(std::string(w.raw));
    EXPECT_EQ(tok->kind, w.kind);
    EXPECT_EQ(tok->start.line, w.line);
    EXPECT_EQ(tok->start.column, w.column);
    EXPECT_EQ(tok->raw, w.raw);
    if (w.kind == JsonTokenKind::string && w.line == 2) {
      EXPECT_EQ(tok->text, "k\n");
    }
    if (w.kind == JsonTokenKind::number) {
      EXPECT_EQ(tok->number.f, -1.5);
    }
  }
  JsonTokenizer bad("[@]");
  ASSERT_TRUE(bad.next());
  auto err = bad.next();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "expected value at line 1 column 2");
}
