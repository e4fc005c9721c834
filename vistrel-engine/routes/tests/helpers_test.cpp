// Rows as JSON, the lenient JSON readers, result shaping and local-time rewriting.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <time.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/db/json_rows.hpp"
#include "vistrel/engine/routes/activity_summary.hpp"
#include "vistrel/engine/routes/capture.hpp"
#include "vistrel/engine/routes/readers.hpp"
#include "vistrel/engine/routes/shaping.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/timezone/timezone.hpp"

#include "routes_fixture.hpp"

namespace vistrel::engine::routes {
namespace {

using nlohmann::json;

// ---- rows as JSON ----

class RowsAsJson : public ::testing::Test {
 protected:
  std::string rows(const std::string& sql) {
    auto r = fx.rt().run(db::query_rows_as_json(*fx.db(), sql));
    if (!r) return "error: " + r.error().to_string();
    return core::to_json_text(*r);
  }
  test::DbFixture fx;
};

TEST_F(RowsAsJson, ConvertsEachValueByStorageClassThenDeclaredType) {
  fx.sql(
      "CREATE TABLE t (i INTEGER, s TEXT, r REAL, d DATETIME, b BLOB, i8 int8, vc VARCHAR(9), bo BOOLEAN);"
      "INSERT INTO t VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
      "INSERT INTO t VALUES ('7', 5, 'x', 3, x'00', 1.5, 2, 1);"
      "CREATE TABLE inf (r REAL); INSERT INTO inf VALUES (9e999), (-9e999);");
  struct Case {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT 1 AS b, 'x' AS a", R"([{"a":"x","b":1}])"},
      {"SELECT 1 AS n, 2 AS n", R"([{"n":2}])"},
      {"SELECT i, s, r, d, b, i8, vc, bo FROM t WHERE rowid = 1",
       R"([{"b":null,"bo":null,"d":null,"i":0,"i8":0,"r":0.0,"s":"","vc":""}])"},
      {"SELECT NULL AS x", R"([{"x":null}])"},
      // A stored value's own class decides, whatever the column says.
      {"SELECT i, s, r, d, b, i8, vc, bo FROM t WHERE rowid = 2",
       R"([{"b":null,"bo":1,"d":3,"i":7,"i8":1.5,"r":"x","s":"5","vc":"2"}])"},
      {"SELECT x'41' AS blob, 2.5 AS f, CAST(X'FF' AS TEXT) AS bad", R"([{"bad":"","blob":null,"f":2.5}])"},
      {"SELECT r FROM inf", R"([{"r":null},{"r":null}])"},
      {"SELECT 1 WHERE 0", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

TEST_F(RowsAsJson, BindsParametersAndReportsErrors) {
  std::vector<db::Value> params{std::string("it's 100%"), std::int64_t{3}};
  auto r = fx.rt().run(db::query_rows_as_json(*fx.db(), "SELECT ?1 AS q, ?2 + 1 AS n", params));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(core::to_json_text(*r), R"([{"n":4,"q":"it's 100%"}])");
  EXPECT_TRUE(rows("SELECT * FROM no_such_table").starts_with("error: ")) << rows("SELECT * FROM no_such_table");
}

// ---- readers ----

TEST(JsonReaders, MemberReaders) {
  const json v = json::parse(R"({"spaces":"   ","five":5,"pad":"  hi ","num":"2.5","lead":" 2.5","t":true,
                                 "plus":"+2.5","i":4})");
  EXPECT_EQ(json_text_trimmed(v, "spaces"), std::nullopt);
  EXPECT_EQ(json_text_trimmed(v, "five"), std::nullopt);
  EXPECT_EQ(json_text_trimmed(v, "missing"), std::nullopt);
  EXPECT_EQ(json_text_trimmed(v, "pad"), "hi");
  EXPECT_EQ(json_text_trimmed(json::array(), "pad"), std::nullopt);
  EXPECT_EQ(json_text_or_empty(v, "pad"), "  hi ");
  EXPECT_EQ(json_text_or_empty(v, "five"), "");
  struct {
    const char* key;
    double expected;
  } numbers[] = {{"num", 2.5}, {"lead", 0}, {"t", 0}, {"missing", 0}, {"five", 5}, {"plus", 2.5}, {"i", 4}};
  for (const auto& n : numbers) EXPECT_EQ(json_number_or_zero(v, n.key), n.expected) << n.key;
}

TEST(JsonReaders, IntegerLenient) {
  struct {
    json value;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {2.5, 3},
      {-2.5, -3},
      {2.4, 2},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"4.0", std::nullopt},
      {" 4", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::int64_t{-9}, -9},
  };
  for (const auto& c : cases) EXPECT_EQ(json_integer_lenient(c.value), c.expected) << c.value.dump();
}

TEST(JsonReaders, ExtractUrls) {
  struct {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"see \"http://a.example\", now", {"http://a.example"}},
      {"(https://example.com/x)", {}},
      {"http://a", {}},
      {"HTTPS://EXAMPLE.COM", {}},
      {"https://x.io/1 and https://x.io/1", {"https://x.io/1", "https://x.io/1"}},
      {"<https://q.example/path>]'", {}},
      {"'https://q.example/path'>", {"https://q.example/path"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_urls(c.text), c.expected) << c.text;
}

TEST(JsonReaders, WordBoxes) {
  auto box = parse_word_box(json::parse(R"({"text":" hi","bounds":{"left":0.1,"top":0.2,"width":0.3,"height":0.4}})"));
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, " hi");
  EXPECT_FLOAT_EQ(box->confidence, 1.0f);
  EXPECT_FLOAT_EQ(box->bounds.height, 0.4f);
  for (const char* bad :
       {R"({"text":"a","bounds":{"left":0,"top":0,"width":0,"height":1}})",
        R"({"text":"a","bounds":{"left":0,"width":1,"height":1}})",
        R"({"text":"   ","bounds":{"left":0,"top":0,"width":1,"height":1}})",
        R"({"text":"a","bounds":{"left":"0","top":0,"width":1,"height":1}})", R"({"text":"a"})", R"([1])"})
    EXPECT_FALSE(parse_word_box(json::parse(bad))) << bad;
}

TEST(JsonReaders, DistinctSnippets) {
  using activity_summary::ActivitySnippet;
  std::vector<ActivitySnippet> list;
  auto snip = [](std::string text) {
    ActivitySnippet s;
    s.text = std::move(text);
    return s;
  };
  activity_summary::add_distinct_snippet(list, snip("nineteen bytes text"));  // 19 bytes
  EXPECT_TRUE(list.empty());
  activity_summary::add_distinct_snippet(list, snip("The Quarterly Report Draft"));
  activity_summary::add_distinct_snippet(list, snip("  the quarterly report draft  "));
  activity_summary::add_distinct_snippet(list, snip("twenty bytes exactly"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].text, "twenty bytes exactly");
}

// ---- shaping ----

TEST(ResultShaping, TruncateMiddle) {
  struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"abcdefghijkl", 12, "abcdefghijkl"},
      {"abcdefghijkl", 5, "ab...(truncated 7 chars)...jkl"},
      {"abc", 0, "...(truncated 3 chars)..."},
      {"éééééééééé", 4, "éé...(truncated 6 chars)...éé"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_middle(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST(ResultShaping, OwnAppHitsAreDropped) {
  auto ocr = [](std::string app) {
    db::OCRResult r;
    r.app_name = std::move(app);
    return db::SearchResult{r};
  };
  EXPECT_FALSE(keep_search_hit(ocr("My Vistrel Notes")));
  EXPECT_FALSE(keep_search_hit(ocr("VISTREL")));
  EXPECT_TRUE(keep_search_hit(ocr("Vistral")));
  db::UiContent ui;
  ui.app_name = "vistrel-app";
  EXPECT_FALSE(keep_search_hit(db::SearchResult{ui}));
  db::UiEventRecord ev;
  EXPECT_TRUE(keep_search_hit(db::SearchResult{ev}));
  ev.app_name = "Vistrel";
  EXPECT_FALSE(keep_search_hit(db::SearchResult{ev}));
  db::AudioResult audio;
  audio.device_name = "vistrel mic";
  EXPECT_TRUE(keep_search_hit(db::SearchResult{audio}));
}

TEST(ResultShaping, ItemsCarryTheShortenedMainText) {
  db::AudioResult audio;
  audio.audio_chunk_id = 4;
  audio.transcription = std::string(40, 'a');
  audio.speaker = db::Speaker{2, "Ann", "{}"};
  auto a = std::get<api::AudioContent>(search_hit_to_content_item(db::SearchResult{audio}, 10));
  EXPECT_EQ(a.transcription, "aaaaa...(truncated 30 chars)...aaaaa");
  EXPECT_EQ(a.text, a.transcription);
  EXPECT_EQ(a.chunk_id, 4);
  ASSERT_TRUE(a.speaker);
  EXPECT_EQ(a.speaker->name, "Ann");

  db::MemoryRecord m;
  m.id = 9;
  m.content = "remember";
  m.tags = "not json";
  m.source_context = R"({"app":"x"}  )";
  m.importance = 0.5;
  auto mem = std::get<api::MemoryContent>(search_hit_to_content_item(db::SearchResult{m}, std::nullopt));
  EXPECT_TRUE(mem.tags.empty());
  ASSERT_TRUE(mem.source_context);
  EXPECT_EQ((*mem.source_context)["app"], "x");
  EXPECT_EQ(mem.content, "remember");
  m.tags = R"(["a","b"])";
  m.source_context = R"({"app":"x"} trailing)";
  mem = std::get<api::MemoryContent>(search_hit_to_content_item(db::SearchResult{m}, std::nullopt));
  EXPECT_EQ(mem.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(mem.source_context);

  db::UiEventRecord ev;
  ev.event_type = db::UiEventType::AppSwitch;
  auto in = std::get<api::InputContent>(search_hit_to_content_item(db::SearchResult{ev}, 3));
  EXPECT_EQ(in.event_type, "app_switch");
  EXPECT_FALSE(in.text_content);
  ev.text_content = "hello world";
  in = std::get<api::InputContent>(search_hit_to_content_item(db::SearchResult{ev}, 3));
  EXPECT_EQ(in.text_content, "h...(truncated 8 chars)...ld");

  db::OCRResult o;
  o.ocr_text = "short";
  o.frame_name = "f";
  auto oc = std::get<api::OCRContent>(search_hit_to_content_item(db::SearchResult{o}, 100));
  EXPECT_EQ(oc.text, "short");
  EXPECT_EQ(oc.frame_name, "f");
}

// ---- local time ----

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTime, RewritesUtcTimestampStrings) {
  struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"2024-06-01T10:00:00Z", "2024-06-01T12:00:00+02:00"},
      {"2024-01-15T10:00:00Z", "2024-01-15T11:00:00+01:00"},
      {"2024-06-01T10:00:00+00:00", "2024-06-01T12:00:00+02:00"},
      {"2024-06-01 10:00:00.5", "2024-06-01T12:00:00.500+02:00"},
      {"2024-06-01 10:00:00", "2024-06-01T12:00:00+02:00"},
      {"2024-06-01T10:00:00.123456Z", "2024-06-01T12:00:00.123456+02:00"},
      {"2024-06-01T10:00:00.000000001Z", "2024-06-01T12:00:00.000000001+02:00"},
      {"2024-06-01T10:00:00+02:00", std::nullopt},
      {"2024-06-01T10:00:00z", std::nullopt},
      {"2024-06-01", std::nullopt},
      {"10:00:00Z", std::nullopt},
      {"HELLO WORLD Z", std::nullopt},
      {"2024-06-01 25:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(timezone::localize_timestamp_text(c.in), c.out) << c.in;
}

TEST_F(LocalTime, JsonTextsComeBackCompactAndSorted) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({ "b": 1, "a": [ {"t": "2024-06-01T10:00:00Z"} ] })", R"({"a":[{"t":"2024-06-01T12:00:00+02:00"}],"b":1})"},
      {R"({"2024-06-01T10:00:00Z": "x"})", R"({"2024-06-01T10:00:00Z":"x"})"},
      {"plain text", "plain text"},
      {R"({"a": [1, 2)", R"({"a": [1, 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(timezone::localize_json_timestamps(c.in), c.out) << c.in;
}

TEST(LocalTimeUtc, ZeroOffsetIsWrittenOut) {
  const char* tz = getenv("TZ");
  std::optional<std::string> saved = tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(timezone::localize_timestamp_text("2024-06-01T10:00:00Z"), "2024-06-01T10:00:00+00:00");
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// ---- reply helpers ----

TEST(ReplyHelpers, CaptureAndImageFallbacks) {
  server::AppState state;
  auto hd = capture::require_hd_controller(state);
  ASSERT_FALSE(hd);
  EXPECT_EQ(hd.error().status, 503);
  EXPECT_EQ(api::error_pair_into_response(hd.error()).bytes(),
            R"j({"error":"HD controller unavailable (vision disabled)"})j");
  auto bad = capture::bad_request("bad \"x\"");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(api::error_pair_into_response(bad).bytes(), R"({"error":"bad \"x\""})");

  auto ok = response_error_fallback(server::Response::text(200, "img"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.bytes(), "img");
  auto failed = response_error_fallback(std::unexpected(std::string("no body")));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.bytes(), R"({"error":"Failed to create response: no body"})");
}

}  // namespace
}  // namespace vistrel::engine::routes
