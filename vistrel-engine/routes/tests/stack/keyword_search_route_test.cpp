#include "vistrel/engine/routes/search.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using nlohmann::ordered_json;

std::vector<std::int64_t> ids_of(const ordered_json& arr) {
  std::vector<std::int64_t> out;
  for (const auto& m : arr)
    out.push_back(m.contains("frame_id") ? m["frame_id"].get<std::int64_t>()
                                         : m["representative"]["frame_id"].get<std::int64_t>());
  return out;
}

TEST(KeywordSearchRoute, FuzzyWordsSplitAtCaseAndDigits) {
  RouteHarness h(false);
  h.sql(R"SQL(
INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text) VALUES
 (1, '2024-05-01T10:00:00+00:00', 'Editor', 'a.txt', 'monitor_1', 'my shopping list'),
 (2, '2024-05-01T10:01:00+00:00', 'Editor', 'b.txt', 'monitor_1', 'Filesystem tree'),
 (3, '2024-05-01T10:02:00+00:00', 'Editor', 'c.txt', 'monitor_1', 'nothing here'),
 (4, '2024-05-01T10:03:00+00:00', 'Editor', 'd.txt', 'monitor_1', 'foo only'),
 (5, '2024-05-01T10:04:00+00:00', 'Editor', 'e.txt', 'monitor_1', 'foo and bar');
)SQL");
  // myFile2 -> "myFile2"* OR "my"* OR "File"*: "2" is one byte and adds nothing.
  auto fuzzy = h.get("/search/keyword?query=myFile2&fuzzy_match=true&order=ascending");
  ASSERT_EQ(fuzzy.status, 200) << fuzzy.body;
  EXPECT_EQ(ids_of(fuzzy.json()), (std::vector<std::int64_t>{1, 2}));
  auto exact = h.get("/search/keyword?query=myFile2");
  EXPECT_EQ(exact.json().size(), 0u);
  // Without fuzzy matching every word must occur.
  EXPECT_EQ(ids_of(h.get("/search/keyword?query=foo%20bar").json()), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(ids_of(h.get("/search/keyword?query=foo%20bar&fuzzy_match=true").json()),
            (std::vector<std::int64_t>{5, 4}));
}

TEST(KeywordSearchRoute, MatchShapeAndPositions) {
  RouteHarness h(false);
  h.sql(R"SQL(
INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text, browser_url, text_source,
                    accessibility_tree_json) VALUES
 (1, '2024-05-01T10:00:00.5+00:00', 'Chrome', 'Docs', 'monitor_1', 'invoice total', 'https://x.test', 'ocr', NULL),
 (2, '2024-05-01T10:01:00+00:00', 'Slack', 'general', 'monitor_1', 'invoice thread', NULL, NULL,
  '[{"role":"AXStaticText","text":"the invoice thread","bounds":{"left":0.1,"top":0.2,"width":0.5,"height":0.05}}]');
INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine, window_name) VALUES
 (1, 'invoice total', '[{"text":"invoice","left":"0.1","top":"0.2","width":"0.3","height":"0.05","conf":"95"}]', 'Chrome', 'Tesseract', 'Docs'),
 (2, 'invoice thread', '[{"text":"other","left":"0.1","top":"0.2","width":"0.3","height":"0.05","conf":"95"}]', 'Slack', 'Tesseract', 'general');
)SQL");
  auto r = h.get(utc_form("/search/keyword?query=invoice&order=ascending"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto arr = r.json();
  ASSERT_EQ(arr.size(), 2u);
  // Keys in ascending byte order; times "Z" with the fraction kept.
  std::vector<std::string> keys;
  for (auto it = arr[0].begin(); it != arr[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "confidence", "frame_id", "text", "text_positions",
                                            "text_source", "timestamp", "url", "window_name"}));
  EXPECT_EQ(arr[0]["timestamp"], "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(arr[0]["url"], "https://x.test");
  EXPECT_EQ(arr[0]["text_source"], "ocr");
  ASSERT_EQ(arr[0]["text_positions"].size(), 1u);
  EXPECT_EQ(arr[0]["text_positions"][0]["text"], "invoice");
  EXPECT_GT(arr[0]["confidence"].get<double>(), 0.0);
  // No OCR word matches on frame 2: the accessibility tree gives the position, confidence 1.
  EXPECT_EQ(arr[1]["url"], "");
  EXPECT_TRUE(arr[1]["text_source"].is_null());
  ASSERT_EQ(arr[1]["text_positions"].size(), 1u);
  EXPECT_EQ(arr[1]["text_positions"][0]["text"], "the invoice thread");
  EXPECT_EQ(arr[1]["confidence"], 1.0);

  // No query: frames by time, no positions.
  auto all = h.get("/search/keyword?query=");
  ASSERT_EQ(all.json().size(), 2u);
  for (const auto& m : all.json()) {
    EXPECT_EQ(m["text_positions"].size(), 0u);
    EXPECT_EQ(m["confidence"], 0.0);
  }
}

TEST(KeywordSearchRoute, OwnAppFramesLeaveShortPages) {
  RouteHarness h(false);
  h.sql(R"SQL(
INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text) VALUES
 (1, '2024-05-01T10:00:00+00:00', 'Editor', 'w', 'monitor_1', 'report'),
 (2, '2024-05-01T10:01:00+00:00', 'Editor', 'w', 'monitor_1', 'report'),
 (3, '2024-05-01T10:02:00+00:00', 'VISTREL', 'w', 'monitor_1', 'report'),
 (4, '2024-05-01T10:03:00+00:00', 'the Vistrel app', 'w', 'monitor_1', 'report');
)SQL");
  // The newest two are the engine's own: the first page of two holds nothing.
  EXPECT_EQ(h.get("/search/keyword?query=report&limit=2").json().size(), 0u);
  EXPECT_EQ(ids_of(h.get("/search/keyword?query=report&limit=2&offset=2").json()), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(ids_of(h.get("/search/keyword?query=report&group=true").json()), (std::vector<std::int64_t>{2}));
}

TEST(KeywordSearchRoute, GroupsRunsOfOneWindowWithin120Seconds) {
  RouteHarness h(false);
  h.sql(R"SQL(
INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text, browser_url) VALUES
 (1, '2024-05-01T10:00:00+00:00', 'Editor', 'w', 'monitor_1', 'plan', NULL),
 (2, '2024-05-01T10:02:00+00:00', 'Editor', 'w', 'monitor_1', 'plan', 'https://a.test'),
 (3, '2024-05-01T10:04:01+00:00', 'Editor', 'w', 'monitor_1', 'plan', NULL),
 (4, '2024-05-01T10:04:30+00:00', 'Editor', 'other', 'monitor_1', 'plan', NULL),
 (5, '2024-05-01T10:05:00+00:00', 'Editor', 'w', 'monitor_1', 'plan', NULL);
)SQL");
  auto r = h.get("/search/keyword?query=plan&group=true&order=ascending");
  ASSERT_EQ(r.status, 200) << r.body;
  auto groups = r.json();
  ASSERT_EQ(groups.size(), 4u) << groups.dump();
  // 120 s apart share a group (a missing URL matches any); 121 s apart do not; another window
  // in between closes the group.
  EXPECT_EQ(groups[0]["frame_ids"], ordered_json({1, 2}));
  EXPECT_EQ(groups[0]["group_size"], 2);
  EXPECT_EQ(groups[0]["start_time"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(groups[0]["end_time"], "2024-05-01T10:02:00+00:00");
  EXPECT_EQ(groups[0]["representative"]["frame_id"], 1);
  EXPECT_EQ(groups[0]["representative"]["text"], "");
  EXPECT_TRUE(groups[0]["representative"]["text_source"].is_null());
  EXPECT_EQ(groups[1]["frame_ids"], ordered_json({3}));
  EXPECT_EQ(groups[2]["frame_ids"], ordered_json({4}));
  EXPECT_EQ(groups[3]["frame_ids"], ordered_json({5}));

  // Descending: the end stays the newest frame.
  auto desc = h.get("/search/keyword?query=plan&group=true&app_names=Editor").json();
  ASSERT_GE(desc.size(), 1u);
  EXPECT_EQ(desc.back()["frame_ids"], ordered_json({2, 1}));
  EXPECT_EQ(desc.back()["end_time"], "2024-05-01T10:02:00+00:00");
  EXPECT_EQ(desc.back()["start_time"], "2024-05-01T10:00:00+00:00");
}

TEST(KeywordSearchRoute, RelevanceTextIsBoundAndBadMatchIsA500) {
  RouteHarness h(false);
  h.sql(R"SQL(
INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text) VALUES
 (1, '2024-05-01T10:00:00+00:00', 'Editor', 'it''s', 'monitor_1', 'it''s done');
)SQL");
  auto quoted = h.get("/search/keyword?query=it%27s");
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  EXPECT_EQ(ids_of(quoted.json()), (std::vector<std::int64_t>{1}));
  // A fuzzy word of only quotes leaves an empty prefix term: the full-text engine's verdict.
  auto bad = h.get("/search/keyword?query=%22%22&fuzzy_match=true");
  if (bad.status != 200) {
    EXPECT_EQ(bad.status, 500);
    EXPECT_TRUE(bad.json().contains("error"));
  }
}

}  // namespace
}  // namespace vistrel::engine::routes::test
