// The tag batch route over HTTP.
#include "../route_harness.hpp"

using namespace vistrel;
using engine::routes::test::ServerHarness;
using engine::routes::test::utc_form;

TEST(ContentRoutes, TagBatch) {
  ServerHarness h;
  EXPECT_EQ(h.post(utc_form("/tags/vision/batch"), R"({"frame_ids":[]})").body, R"({"tags":{}})");
  h.sql(R"SQL(
INSERT INTO frames (id, offset_index, timestamp, device_name) VALUES (1, 0, '2024-05-01T10:00:00+00:00', 'm'),
  (2, 0, '2024-05-01T10:00:01+00:00', 'm'), (-5, 0, '2024-05-01T10:00:02+00:00', 'm');
INSERT INTO tags (id, name) VALUES (1, 'work'), (2, 'urgent'), (3, 'b');
INSERT INTO vision_tags (vision_id, tag_id) VALUES (1, 1), (1, 2), (-5, 3);
)SQL");
  auto r = h.post(utc_form("/tags/vision/batch"), R"({"frame_ids":[1,2,-5,1,77]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"tags":{"-5":["b"],"1":["urgent","work"]}})");
  EXPECT_EQ(h.post("/tags/vision/batch", R"({"frame_ids":["1"]})").status, 422);
}
