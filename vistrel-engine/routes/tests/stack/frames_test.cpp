// Frame navigation, metadata and context over HTTP on a real database and real files.
#include <fstream>

#include "../route_harness.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using routes::test::ServerHarness;
using routes::test::utc_form;

namespace {

class FrameRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = h.data_dir();
    for (auto name : {"12.jpg", "14.mp4", "16.jpg"}) std::ofstream(dir / name) << "x";
    auto p = [&](const char* n) { return (dir / n).string(); };
    // 10 has no file at all, 11 and 13 point at missing files, 14 lies in a video chunk.
    h.sql(fmt::format(R"SQL(
INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '{}', 'monitor_1'), (2, '{}', 'monitor_1');
INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, snapshot_path, device_name) VALUES
 (10, NULL, 0, '2024-05-01T10:00:00+00:00', NULL, 'monitor_1'),
 (11, NULL, 0, '2024-05-01T10:00:01+00:00', '{}', 'monitor_1'),
 (12, NULL, 0, '2024-05-01T10:00:02.5+00:00', '{}', 'monitor_1'),
 (13, 2, 0, '2024-05-01T10:00:03+00:00', NULL, 'monitor_1'),
 (14, 1, 3, '2024-05-01T10:00:04.123456+00:00', NULL, 'monitor_1'),
 (15, NULL, 0, '2024-05-01T10:00:05+00:00', '{}', 'monitor_1'),
 (16, NULL, 0, '2024-05-01T10:00:06+00:00', '{}', 'monitor_1');
)SQL",
                      p("14.mp4"), p("gone.mp4"), p("gone-11.jpg"), p("12.jpg"), p("gone-15.jpg"), p("16.jpg")));
  }
  ServerHarness h;
};

}  // namespace

TEST_F(FrameRoutes, NextValidWalksToTheNearestFileOnDisk) {
  struct Case {
    std::string query;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"frame_id=9", 200, R"({"frame_id":12,"timestamp":"2024-05-01T10:00:02.500Z","skipped_count":2})"},
      {"frame_id=12", 200, R"({"frame_id":14,"timestamp":"2024-05-01T10:00:04.123456Z","skipped_count":1})"},
      {"frame_id=12&direction=up", 200,
       R"({"frame_id":14,"timestamp":"2024-05-01T10:00:04.123456Z","skipped_count":1})"},
      {"frame_id=16&direction=Backward", 200,
       R"({"frame_id":14,"timestamp":"2024-05-01T10:00:04.123456Z","skipped_count":1})"},
      {"frame_id=12&direction=backward", 404, R"({"checked_count":2,"error":"No valid frames found","frame_id":12})"},
      {"frame_id=16", 404, R"({"checked_count":0,"error":"No valid frames found","frame_id":16})"},
      {"frame_id=9&limit=2", 404, R"({"checked_count":2,"error":"No valid frames found","frame_id":9})"},
      // A negative limit would read every frame; it reads one.
      {"frame_id=9&limit=-1", 404, R"({"checked_count":1,"error":"No valid frames found","frame_id":9})"},
      {"frame_id=9&limit=0", 404, R"({"checked_count":1,"error":"No valid frames found","frame_id":9})"},
  };
  for (const auto& c : cases) {
    auto r = h.get(utc_form("/frames/next-valid?" + c.query));
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_EQ(h.get("/frames/next-valid?frame_id=x").status, 400);
}

TEST_F(FrameRoutes, Metadata) {
  auto r = h.get(utc_form("/frames/12/metadata"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"frame_id":12,"timestamp":"2024-05-01T10:00:02.500Z"})");
  EXPECT_EQ(h.get(utc_form("/frames/10/metadata")).body, R"({"frame_id":10,"timestamp":"2024-05-01T10:00:00Z"})");
  r = h.get(utc_form("/frames/99/metadata"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Frame not found","frame_id":99})");
  r = h.get(utc_form("/frames/abc/metadata"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid URL: Cannot parse `abc` to a `i64`");
}

TEST_F(FrameRoutes, ContextFromTheAccessibilityTree) {
  const std::string tree = R"([
    {"role":"AXLink","text":"  https://docs.example.com/a more words ","depth":2,
     "bounds":{"left":0.5,"top":0.25,"width":0.1,"height":0.05},"url":"https://docs.example.com/a","is_enabled":true,
     "automation_id":null,"access_key":"k","class_name":{"n":1}},
    {"role":"AXStaticText","text":"","depth":3},
    {"role":"AXStaticText","text":"plain","depth":-4,"bounds":{"left":1,"top":2,"width":3}},
    "not a node"
  ])";
  h.sql(fmt::format("UPDATE frames SET accessibility_text = '{}', accessibility_tree_json = '{}' WHERE id = 12",
                    "see https://docs.example.com/a, (https://x.io/b), http://a.b and http://a.bc] \"https://q.io\"",
                    tree));
  auto r = h.get(utc_form("/frames/12/context"));
  ASSERT_EQ(r.status, 200);
  // The address of the link node counts once; "http://a.b" is 10 bytes, so no address; the opening
  // parenthesis is not trimmed, so "(https://x.io/b" is none either.
  EXPECT_EQ(
      r.body,
      R"({"frame_id":12,"text":"see https://docs.example.com/a, (https://x.io/b), http://a.b and http://a.bc] )"
      R"(\"https://q.io\"","nodes":[{"role":"AXLink","text":"  https://docs.example.com/a more words ","depth":2,)"
      R"("bounds":{"left":0.5,"top":0.25,"width":0.1,"height":0.05},"properties":{"class_name":{"n":1},)"
      R"("url":"https://docs.example.com/a","is_enabled":true,"access_key":"k"}},)"
      R"({"role":"AXStaticText","text":"plain","depth":0}],)"
      R"("urls":["https://docs.example.com/a","http://a.bc","https://q.io"],)"
      R"("text_source":"accessibility"})");

  // A tree alone also takes this path; a tree that does not read gives no nodes.
  h.sql("UPDATE frames SET accessibility_tree_json = 'nope' WHERE id = 14");
  EXPECT_EQ(h.get(utc_form("/frames/14/context")).body,
            R"({"frame_id":14,"text":null,"nodes":[],"urls":[],"text_source":"accessibility"})");
}

TEST_F(FrameRoutes, ContextFallsBackToOcr) {
  h.sql(R"SQL(INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine) VALUES
 (16, 'x', '[{"text":"open https://a.io/x","left":"0","top":"0","width":"1","height":"1","conf":"90"},
             {"text":"again https://a.io/x.","left":"0","top":"0","width":"1","height":"1","conf":"90"}]', 'Tesseract');)SQL");
  auto r = h.get(utc_form("/frames/16/context"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"frame_id":16,"text":"open https://a.io/x\nagain https://a.io/x.","nodes":[],)"
                    R"("urls":["https://a.io/x","https://a.io/x."],"text_source":"ocr"})");
  // Any id answers, also one with no frame.
  r = h.get(utc_form("/frames/999/context"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"frame_id":999,"text":null,"nodes":[],"urls":[],"text_source":"ocr"})");
}
