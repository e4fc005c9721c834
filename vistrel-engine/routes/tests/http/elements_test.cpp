// GET /elements and GET /frames/:frame_id/elements over HTTP.
#include <fmt/format.h>

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

class ElementRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // 55 OCR words on frame 4 after the fixture's four accessibility nodes (frames 1, 2, 3, 5).
    std::string sql = "INSERT INTO elements (frame_id, source, role, text, sort_order) VALUES ";
    for (int i = 0; i < 55; ++i) sql += fmt::format("{}(4, 'ocr', 'word', 'w{}', {})", i ? "," : "", i, i);
    h.sql(sql);
  }
  std::int64_t total(const std::string& query) {
    auto r = h.get("/elements" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return r.json()["pagination"]["total"].get<std::int64_t>();
  }
  RouteHarness h;
};

TEST_F(ElementRoutes, DefaultPageIsNewestFramesFirst) {
  auto r = h.get("/elements");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto j = r.json();
  ASSERT_EQ(j["data"].size(), 50u);
  EXPECT_EQ(j["data"][0]["frame_id"], 5);
  EXPECT_EQ(j["data"][1]["frame_id"], 4);
  EXPECT_EQ(j["data"][1]["sort_order"], 0);
  EXPECT_EQ(j["data"][49]["text"], "w48");
  EXPECT_EQ(j["pagination"].dump(), R"({"limit":50,"offset":0,"total":59})");
  EXPECT_EQ(std::string(r.body.begin(), r.body.begin() + 9), R"({"data":[)");
}

TEST_F(ElementRoutes, FiltersAndIgnoredValues) {
  struct Case {
    std::string query;
    std::int64_t total;
  };
  const Case cases[] = {
      {"?q=", 59},     // empty: no text filter
      {"?q=%22", 59},  // an expression with no word adds no MATCH
      {"?q=omega", 1},
      {"?source=OCR", 59},  // not a source text: ignored
      {"?source=ocr", 55},
      {"?source=accessibility&on_screen=true", 2},
      {"?frame_id=4&role=word", 55},
      {"?app_name=Slack", 1},
      {"?start_time=2024-05-01T10:02:00Z&end_time=2024-05-01T10:03:00Z", 56},
      {"?q=w7&source=ocr&frame_id=4", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(total(c.query), c.total) << c.query;
  EXPECT_EQ(h.get("/elements?limit=x").status, 400);
  EXPECT_EQ(h.get("/elements?frame_id=1.5").status, 400);
}

TEST_F(ElementRoutes, LimitIsCappedAndOffsetApplies) {
  auto capped = h.get("/elements?limit=20000").json();
  EXPECT_EQ(capped["pagination"]["limit"], 10000);
  EXPECT_EQ(capped["data"].size(), 59u);
  auto page = h.get("/elements?limit=5&offset=55").json();
  EXPECT_EQ(page["data"].size(), 4u);
  EXPECT_EQ(page["pagination"].dump(), R"({"limit":5,"offset":55,"total":59})");
}

TEST_F(ElementRoutes, RowShapes) {
  h.sql(R"SQL(
INSERT INTO elements (id, frame_id, source, role, text, parent_id, depth, left_bound, top_bound, width_bound, height_bound,
                      confidence, sort_order, on_screen) VALUES
 (900, 3, 'accessibility', 'AXButton', 'ok', 2, 3, 0.1, 0.2, 0.3, NULL, 0.5, 7, 1),
 (901, 3, 'vision', 'AXButton', NULL, NULL, 0, 0.1, 0.2, 0.3, 0.4, NULL, 8, 0);
)SQL");
  auto r = h.get("/frames/3/elements");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  ASSERT_EQ(j["data"].size(), 3u);
  EXPECT_EQ(j["data"][1].dump(),
            R"({"id":900,"frame_id":3,"source":"accessibility","role":"AXButton","text":"ok","parent_id":2,"depth":3,)"
            R"("bounds":null,"confidence":0.5,"sort_order":7,"on_screen":true})");
  EXPECT_EQ(j["data"][2]["source"], "ocr");  // an unknown stored source
  EXPECT_EQ(j["data"][2]["bounds"].dump(), R"({"left":0.1,"top":0.2,"width":0.3,"height":0.4})");
  EXPECT_EQ(j["data"][2]["text"], nullptr);
  EXPECT_EQ(j["pagination"].dump(), R"({"limit":3,"offset":0,"total":3})");
  EXPECT_EQ(h.get("/frames/3/elements?source=accessibility").json()["data"].size(), 2u);
  EXPECT_EQ(h.get("/frames/3/elements?source=Accessibility").json()["data"].size(), 3u);
}

TEST_F(ElementRoutes, FrameReferenceIsFollowed) {
  h.sql("UPDATE frames SET elements_ref_frame_id = 4 WHERE id = 2");
  auto j = h.get("/frames/2/elements?source=ocr").json();
  ASSERT_EQ(j["data"].size(), 55u);
  EXPECT_EQ(j["data"][0]["frame_id"], 4);
  EXPECT_EQ(j["pagination"].dump(), R"({"limit":55,"offset":0,"total":55})");
  auto none = h.get("/frames/777/elements");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"data":[],"pagination":{"limit":0,"offset":0,"total":0}})");
  EXPECT_EQ(h.get("/frames/abc/elements").status, 400);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
