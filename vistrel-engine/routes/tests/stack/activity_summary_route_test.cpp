#include "vistrel/db/time.hpp"
#include "vistrel/engine/routes/search.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using nlohmann::ordered_json;

constexpr const char* kRange = "/activity-summary?start_time=2024-05-01T10:00:00Z&end_time=2024-05-01T11:00:00Z";

TEST(ActivitySummaryRoute, RangeMustIncrease) {
  RouteHarness h(false);
  auto r = h.get(utc_form("/activity-summary?start_time=2024-05-01T10:00:00Z&end_time=2024-05-01T10:00:00Z"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"start_time must be before end_time","hint":"Try start_time=30m ago&end_time=now"})");
}

TEST(ActivitySummaryRoute, GapsBelow300SecondsCountAndTheStartSecondIsIncluded) {
  RouteHarness h(false);
  h.sql(R"SQL(
INSERT INTO frames (id, timestamp, app_name, window_name, device_name, document_path) VALUES
 (1, '2024-05-01T10:00:00+00:00', 'Alpha', 'Main window', 'monitor_1', '/d/a.txt'),
 (2, '2024-05-01T10:04:59+00:00', 'Alpha', 'Main window', 'monitor_1', '/d/a.txt'),
 (3, '2024-05-01T10:20:00+00:00', 'O''Brien', 'Quote window', 'monitor_1', NULL),
 (4, '2024-05-01T10:25:00+00:00', 'O''Brien', 'Quote window', 'monitor_1', NULL),
 (5, '2024-05-01T10:25:00+00:00', 'O''Brien', 'Quote window', 'monitor_1', NULL),
 (6, '2024-05-01T11:00:01+00:00', 'Alpha', 'Main window', 'monitor_1', NULL);
)SQL");
  auto r = h.get(utc_form(kRange));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto b = r.json();
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"apps", "windows", "key_texts", "edited_files", "audio_summary",
                                            "total_frames", "total_active_minutes", "time_range", "data_status",
                                            "query_status", "recording", "memories", "snippets", "guidance"}));
  ASSERT_EQ(b["apps"].size(), 2u) << b.dump();
  // The frame at exactly the start second is counted (stored "+00:00" form bound).
  EXPECT_EQ(b["apps"][0]["name"], "Alpha");
  EXPECT_EQ(b["apps"][0]["frame_count"], 2);
  EXPECT_EQ(b["apps"][0]["minutes"], 5.0);  // 299 s
  EXPECT_EQ(b["apps"][0]["first_seen"], "2024-05-01T10:00:00+00:00");
  // 300 s apart adds nothing, nor does a zero gap.
  EXPECT_EQ(b["apps"][1]["name"], "O'Brien");
  EXPECT_EQ(b["apps"][1]["minutes"], 0.0);
  EXPECT_EQ(b["total_frames"], 5);
  EXPECT_EQ(b["total_active_minutes"], 5.0);
  EXPECT_EQ(b["time_range"], ordered_json({{"start", "2024-05-01T10:00:00Z"}, {"end", "2024-05-01T11:00:00Z"}}));
  EXPECT_EQ(b["edited_files"], ordered_json::parse(R"([{"path":"/d/a.txt","frame_count":2}])"));
  EXPECT_EQ(b["data_status"], "ok");
  EXPECT_EQ(b["query_status"], "not_requested");
  EXPECT_TRUE(b["guidance"]["next_best_query"].is_null());

  // An app name with a quote is matched literally.
  auto quoted = h.get(std::string(kRange) + "&app_name=O%27Brien");
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  auto qb = quoted.json();
  ASSERT_EQ(qb["apps"].size(), 1u);
  EXPECT_EQ(qb["apps"][0]["frame_count"], 3);
  EXPECT_EQ(qb["windows"][0]["window_name"], "Quote window");
  EXPECT_EQ(qb["total_active_minutes"], 0.0);
}

TEST(ActivitySummaryRoute, KeyTextsAndAudio) {
  RouteHarness h(false);
  h.sql(R"SQL(
INSERT INTO frames (id, timestamp, app_name, window_name, device_name) VALUES
 (1, '2024-05-01T10:10:00+00:00', 'Mail', 'Inbox', 'monitor_1'),
 (2, '2024-05-01T10:11:00+00:00', 'Docs', 'Plan', 'monitor_1');
INSERT INTO elements (frame_id, source, role, text) VALUES
 (1, 'accessibility', 'AXStaticText', 'a reasonably long static text line here'),
 (1, 'accessibility', 'AXTextArea', 'the text area wins over longer static text'),
 (2, 'accessibility', 'AXTextArea', '  THE TEXT AREA WINS OVER LONGER STATIC TEXT  '),
 (2, 'accessibility', 'AXTextField', 'https://a.very.long.address.example/path');
INSERT INTO speakers (id, name) VALUES (1, 'Alice');
INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:10:00+00:00');
INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, is_input_device,
                                  speaker_id) VALUES
 (1, 1, 0, '2024-05-01T10:10:00+00:00', 'short', 'Mic', 1, 1),
 (2, 1, 1, '2024-05-01T10:10:05+00:00', 'a longer spoken sentence', 'Mic', 1, NULL);
)SQL");
  auto b = h.get(std::string(kRange) + "&include_snippets=false&include_memories=false").json();
  // One per window, text areas first, newest first; Mail's equals Docs' once lowered and trimmed.
  ASSERT_EQ(b["key_texts"].size(), 1u) << b.dump();
  EXPECT_EQ(b["key_texts"][0]["text"], "  THE TEXT AREA WINS OVER LONGER STATIC TEXT  ");
  EXPECT_EQ(b["key_texts"][0]["app_name"], "Docs");
  EXPECT_EQ(b["key_texts"][0]["timestamp"], "2024-05-01T10:11:00+00:00");
  EXPECT_EQ(b["audio_summary"]["segment_count"], 2);
  EXPECT_EQ(b["audio_summary"]["speakers"].size(), 2u);
  ASSERT_EQ(b["audio_summary"]["top_transcriptions"].size(), 1u);  // "short" is 5 bytes
  EXPECT_EQ(b["audio_summary"]["top_transcriptions"][0]["speaker"], "Unknown");
  EXPECT_FALSE(b.contains("snippets"));
  EXPECT_FALSE(b.contains("memories"));
  EXPECT_EQ(b["guidance"]["searched_endpoints"], ordered_json({"/activity-summary", "recording health"}));
}

TEST(ActivitySummaryRoute, StatusesAndGuidance) {
  const std::string recent = db::format_db_timestamp(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - std::chrono::seconds(30)));
  struct Case {
    const char* name;
    std::string seed;
    std::string query;
    const char* data_status;
    const char* query_status;
    ordered_json next_best_query;
  };
  const std::string far = "/activity-summary?start_time=2020-01-01T00:00:00Z&end_time=2020-01-02T00:00:00Z";
  const std::vector<Case> cases = {
      {"nothing ever captured", "", far, "not_recording", "not_requested",
       "no local vistrel captures exist yet. check /health or start recording before concluding the user was "
       "inactive."},
      {"no recording section", "", far + "&include_recording=false", "unknown", "not_requested", nullptr},
      {"no recording section with a filter", "", far + "&include_recording=false&app_name=X", "unknown",
       "not_requested", "retry without q/app_name filters before saying no data was found."},
      {"capturing now, nothing in range",
       "INSERT INTO frames (id, timestamp, app_name, device_name) VALUES (1, '" + recent + "', 'A', 'm');", far,
       "empty_but_recording", "not_requested",
       "broaden the time range, remove q/app filters, then retry /activity-summary before raw /search."},
      {"old capture, nothing in range",
       "INSERT INTO frames (id, timestamp, app_name, device_name) VALUES (1, '2024-05-01T10:00:00+00:00', 'A', 'm');",
       far, "no_capture_in_range", "not_requested",
       "no captures in this range. last frame: 2024-05-01T10:00:00+00:00; last audio: never. try a range around "
       "the latest timestamp."},
      {"a query that matches nothing",
       "INSERT INTO frames (id, timestamp, app_name, device_name) VALUES (1, '2020-01-01T05:00:00+00:00', 'A', 'm');",
       far + "&q=zzzz", "ok", "no_query_matches",
       "no memories or snippets matched q. retry /activity-summary without q, then use /search only for verbatim "
       "matches."},
      {"a query that matches a memory",
       "INSERT INTO memories (id, content, source, tags, importance, created_at, updated_at) VALUES (1, 'zzzz "
       "remembered', 'user', '[]', 0.5, '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z');",
       far + "&q=zzzz", "not_recording", "matched",
       "no local vistrel captures exist yet. check /health or start recording before concluding the user was "
       "inactive."},
      {"blank q is no query", "", far + "&q=%20%20&include_recording=false", "unknown", "not_requested",
       "retry without q/app_name filters before saying no data was found."},
  };
  for (const auto& c : cases) {
    RouteHarness h(false);
    if (!c.seed.empty()) h.sql(c.seed);
    auto r = h.get(c.query);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto b = r.json();
    EXPECT_EQ(b["data_status"], c.data_status) << c.name << ": " << r.body;
    EXPECT_EQ(b["query_status"], c.query_status) << c.name;
    EXPECT_EQ(b["guidance"]["next_best_query"], c.next_best_query) << c.name;
  }

  RouteHarness h(false);
  auto no_guidance = h.get(far + "&include_guidance=false").json();
  EXPECT_FALSE(no_guidance.contains("guidance"));
  EXPECT_EQ(no_guidance["data_status"], "not_recording");
}

}  // namespace
}  // namespace vistrel::engine::routes::test
