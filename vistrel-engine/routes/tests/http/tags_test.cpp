// POST and DELETE /tags/:content_type/:id over HTTP.
#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

TEST(TagRoutes, AttachIsIdempotentAndAllOrNothing) {
  RouteHarness h;
  auto tags = [&] { return h.scalar<std::int64_t>("SELECT count(*) FROM tags"); };
  auto links3 = [&] { return h.scalar<std::int64_t>("SELECT count(*) FROM vision_tags WHERE vision_id = 3"); };
  auto before = tags();
  for (int round = 0; round < 2; ++round) {
    auto r = h.post("/tags/vision/3", R"({"tags":["work","fresh"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(tags(), before + 1);
    EXPECT_EQ(links3(), 2);
  }
  EXPECT_EQ(h.post("/tags/audio/2", R"({"tags":["fresh"]})").status, 200);
  EXPECT_EQ(
      h.scalar<std::int64_t>(
          "SELECT count(*) FROM audio_tags JOIN tags ON tags.id = tag_id WHERE audio_chunk_id = 2 AND name = 'fresh'"),
      1);

  // No frame 999: the foreign key fails and the tag made on the way is rolled back.
  auto missing = h.post("/tags/vision/999", R"({"tags":["ghost"]})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.json().contains("error"));
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM tags WHERE name = 'ghost'"), 0);
}

TEST(TagRoutes, RefusalsComeBeforeTheDatabase) {
  RouteHarness h;
  for (std::string path : {"/tags/ocr/7", "/tags/Vision/7", "/tags/audio%20/7"}) {
    auto r = h.post(path, R"({"tags":["x"]})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, R"({"error":"Invalid content type"})") << path;
  }
  auto bad_id = h.post("/tags/ocr/abc", R"({"tags":["x"]})");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(h.post("/tags/vision/1", R"({"names":["x"]})").status, 422);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM tags WHERE name = 'x'"), 0);
}

TEST(TagRoutes, DetachRemovesOnlyTheLink) {
  RouteHarness h;
  auto never = h.del("/tags/vision/1", R"({"tags":["never-made"]})");
  EXPECT_EQ(never.status, 200);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM vision_tags WHERE vision_id = 1"), 2);

  EXPECT_EQ(h.del("/tags/vision/1", R"({"tags":["work"]})").body, R"({"success":true})");
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM vision_tags WHERE vision_id = 1"), 1);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM vision_tags WHERE vision_id = 2"), 1);  // other frame
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT id FROM tags WHERE name = 'work'"), 1);
  EXPECT_EQ(h.post("/tags/vision/1", R"({"tags":["work"]})").status, 200);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT tag_id FROM vision_tags WHERE vision_id = 1 ORDER BY tag_id LIMIT 1"), 1);

  EXPECT_EQ(h.del("/tags/audio/1", R"({"tags":["work"]})").status, 200);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM audio_tags WHERE audio_chunk_id = 1"), 0);
  EXPECT_EQ(h.del("/tags/vision/1", R"({"tags":[]})").status, 200);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
