// Range deletion, device counts and the manual checkpoint over HTTP on a real database.
#include <fstream>

#include "vistrel/engine/server/frame_path_cache.hpp"

#include "../route_harness.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using routes::test::ServerHarness;
using routes::test::utc_form;
namespace fs = std::filesystem;

namespace {

class DataRoutes : public ::testing::Test {
 protected:
  std::string file(const std::string& name) {
    auto p = (h.data_dir() / name).string();
    std::ofstream(p) << "media";
    return p;
  }
  // Range 10:00:00 .. 10:10:00. Chunk 1 lies wholly inside it, chunk 2 straddles the end.
  // Frame 2 (inside) owns the elements that frames 8 and 9 (after) share. Audio chunk 2 has no
  // transcription yet; frame 7 has no chunk.
  void seed() {
    v1 = file("v1.mp4"), v2 = file("v2.mp4"), snap5 = file("s5.jpg"), snap7 = file("s7.jpg");
    a1 = file("a1.mp4"), a2 = file("a2.mp4");
    h.sql(fmt::format(R"SQL(
INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '{0}', 'monitor_1'), (2, '{1}', 'monitor_1'),
  (3, 'cloud://bucket/v3.mp4', 'monitor_1');
INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, snapshot_path, device_name, machine_id,
                    elements_ref_frame_id) VALUES
 (1, 1, 0, '2024-05-01T10:01:00+00:00', NULL, 'monitor_1', 'mac-a', NULL),
 (2, 1, 1, '2024-05-01T10:02:00+00:00', NULL, 'monitor_1', 'mac-a', NULL),
 (3, 2, 0, '2024-05-01T10:09:59.5+00:00', NULL, 'monitor_1', 'mac-a', NULL),
 (4, 2, 1, '2024-05-01T10:10:00.5+00:00', NULL, 'monitor_1', 'mac-a', NULL),
 (5, NULL, 0, '2024-05-01T10:00:00+00:00', '{2}', 'monitor_1', NULL, NULL),
 (6, 3, 0, '2024-05-01T10:03:00+00:00', NULL, 'monitor_1', NULL, NULL),
 (7, NULL, 0, '2024-05-01T11:00:00+00:00', '{3}', 'monitor_1', 'mac-b', NULL),
 (8, 2, 2, '2024-05-01T11:01:00+00:00', NULL, 'monitor_1', NULL, 2),
 (9, 2, 3, '2024-05-01T11:02:00+00:00', NULL, 'monitor_1', NULL, 2);
INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine) VALUES (1, 'a', '[]', 'Tesseract'), (4, 'b', '[]', 'Tesseract');
INSERT INTO elements (frame_id, source, role, text) VALUES (2, 'accessibility', 'AXButton', 'shared'),
  (2, 'accessibility', 'AXStaticText', 'shared too'), (1, 'accessibility', 'AXButton', 'own');
INSERT INTO audio_chunks (id, file_path, timestamp, machine_id) VALUES
 (1, '{4}', '2024-05-01T10:05:00+00:00', 'mac-c'), (2, '{5}', '2024-05-01T12:00:00+00:00', 'mac-c');
INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, is_input_device)
VALUES (1, 0, '2024-05-01T10:05:00+00:00', 'hello', 'Mic', 1);
INSERT INTO ui_events (timestamp, event_type) VALUES ('2024-05-01T10:04:00+00:00', 'click'),
  ('2024-05-01T10:10:00+00:00', 'key'), ('2024-05-01T10:10:01+00:00', 'key');
)SQL",
                      v1, v2, snap5, snap7, a1, a2));
  }
  template <class T>
  T scalar(const std::string& sql) {
    return db::test::scalar<T>(h.fx().raw(), sql);
  }
  ServerHarness h;
  std::string v1, v2, snap5, snap7, a1, a2;
};

}  // namespace

TEST_F(DataRoutes, RangeDeletionKeepsWhatLiesOutside) {
  seed();
  h.state()->frame_source_cache->try_lock()->put(3, v2, h.state()->frame_source_cache->now());
  auto r = h.post(utc_form("/data/delete-range"),
                  R"({"start":"2024-05-01T10:00:00Z","end":"2024-05-01T10:10:00Z","local_only":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"frames_deleted":5,"ocr_deleted":1,"audio_transcriptions_deleted":1,"audio_chunks_deleted":1,)"
            R"("video_chunks_deleted":2,"accessibility_deleted":0,"ui_events_deleted":2,"video_files_deleted":1,)"
            R"("audio_files_deleted":1})");
  // The straddling chunk keeps its row and file; the start second's frame (5) went.
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(id) FROM (SELECT id FROM frames ORDER BY id)"), "4,7,8,9");
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(id) FROM (SELECT id FROM video_chunks ORDER BY id)"), "2");
  EXPECT_TRUE(fs::exists(v2));
  EXPECT_FALSE(fs::exists(v1));
  EXPECT_FALSE(fs::exists(snap5));
  EXPECT_TRUE(fs::exists(snap7));
  // The untranscribed chunk after the range survives.
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(id) FROM audio_chunks"), "2");
  EXPECT_FALSE(fs::exists(a1));
  EXPECT_TRUE(fs::exists(a2));
  // Frame 8 now owns the shared elements; 9 names it.
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(frame_id || ':' || text, '|') FROM elements"),
            "8:shared|8:shared too");
  EXPECT_EQ(scalar<std::int64_t>("SELECT elements_ref_frame_id IS NULL FROM frames WHERE id = 8"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT elements_ref_frame_id FROM frames WHERE id = 9"), 8);
  EXPECT_EQ(h.state()->frame_source_cache->try_lock()->size(), 0u);
}

TEST_F(DataRoutes, LocalFilesOfDeletedRowsGoInBothModes) {
  seed();
  auto r = h.post("/data/delete-range", R"({"start":"2024-05-01T09:00:00Z","end":"2024-05-01T10:09:00Z"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["video_files_deleted"], 1);
  EXPECT_FALSE(fs::exists(v1));
  EXPECT_FALSE(fs::exists(snap5));
  EXPECT_FALSE(fs::exists(a1));
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM video_chunks WHERE id IN (1, 3)"), 0);
}

TEST_F(DataRoutes, RangeRefusals) {
  seed();
  struct Case {
    std::string body;
    long status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"start":"2024-05-01T10:00:00Z","end":"2024-05-01T10:00:00Z"})", 400,
       R"({"error":"start must be before end"})"},
      {R"({"start":"2024-05-01T11:00:00Z","end":"2024-05-01T10:00:00Z"})", 400,
       R"({"error":"start must be before end"})"},
  };
  for (const auto& c : cases) {
    auto r = h.post(utc_form("/data/delete-range"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_EQ(h.post("/data/delete-range", R"({"start":"","end":"2024-05-01T10:00:00Z"})").status, 422);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM frames"), 9);
}

TEST_F(DataRoutes, DeviceStorage) {
  EXPECT_EQ(h.get(utc_form("/data/device-storage")).body, "[]");
  seed();
  auto r = h.get(utc_form("/data/device-storage"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([{"machine_id":"mac-a","frames":4,"audio_chunks":0},)"
                    R"({"machine_id":"mac-b","frames":1,"audio_chunks":0},)"
                    R"({"machine_id":"mac-c","frames":0,"audio_chunks":2}])");
}

TEST(DataRoutesCheckpoint, BusyUnderAReader) {
  // A short busy wait: the checkpoint gives up on the reader quickly.
  auto config = db::test::test_config();
  config.busy_timeout = std::chrono::milliseconds(100);
  ServerHarness h({}, config);
  h.sql("INSERT INTO ui_events (timestamp, event_type) VALUES ('2024-05-01T00:00:00+00:00', 'click')");
  auto r = h.post(utc_form("/data/checkpoint"), "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["success"], true);
  EXPECT_EQ(r.json()["busy"], false);

  auto reader = db::test::open_raw(h.fx().db().path(), false);
  db::test::exec(reader, "BEGIN");
  EXPECT_EQ(db::test::scalar<std::int64_t>(reader, "SELECT COUNT(*) FROM ui_events"), 1);
  h.sql("INSERT INTO ui_events (timestamp, event_type) VALUES ('2024-05-02T00:00:00+00:00', 'click')");
  r = h.post(utc_form("/data/checkpoint"), "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["busy"], true);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "busy", "wal_pages", "checkpointed_pages"}));
  db::test::exec(reader, "COMMIT");
}
