// Device deletion, media eviction with its preview, and the database backup, over HTTP.
#include <fstream>

#include <fmt/format.h>
#include <sys/stat.h>

#include "vistrel/engine/server/frame_path_cache.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

namespace fs = std::filesystem;

std::string make_file(const fs::path& dir, const std::string& name, std::size_t size) {
  auto p = (dir / name).string();
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  return p;
}

// ---- device deletion ----

class DataDeletionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = h.data_dir();
    v10 = make_file(d, "v10.mp4", 10);
    v11 = make_file(d, "v11.mp4", 11);
    s23 = make_file(d, "s23.jpg", 23);
    a30 = make_file(d, "a30.mp4", 30);
    h.sql(fmt::format(R"SQL(
INSERT INTO video_chunks (id, file_path, device_name, machine_id) VALUES
 (10, '{0}', 'm', 'dev'), (11, '{1}', 'm', 'dev'), (12, 'cloud://v12', 'm', 'dev');
INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, device_name, snapshot_path, machine_id) VALUES
 (20, 10, 0, '2024-05-02T10:00:00+00:00', 'm', NULL, 'dev'),
 (21, 11, 0, '2024-05-02T10:00:01+00:00', 'm', NULL, 'dev'),
 (22, 11, 1, '2024-05-02T10:00:02+00:00', 'm', NULL, 'other'),
 (23, NULL, 0, '2024-05-02T10:00:03+00:00', 'm', '{2}', 'dev');
INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine) VALUES (20, 'x', '[]', 'Tesseract');
INSERT INTO elements (frame_id, source, role, text) VALUES (20, 'ocr', 'word', 'x');
INSERT INTO audio_chunks (id, file_path, timestamp, machine_id) VALUES (30, '{3}', '2024-05-02T10:00:00+00:00', 'dev');
INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, is_input_device)
 VALUES (30, 0, '2024-05-02T10:00:00+00:00', 'hi', 'mic', 1);
INSERT INTO ui_events (timestamp, event_type, machine_id) VALUES ('2024-05-02T10:00:00+00:00', 'click', 'dev');
)SQL",
                      v10, v11, s23, a30));
  }
  std::int64_t dev_rows() {
    return h.scalar<std::int64_t>(
        "SELECT (SELECT count(*) FROM frames WHERE machine_id = 'dev') + (SELECT count(*) FROM video_chunks WHERE "
        "machine_id = 'dev') + (SELECT count(*) FROM audio_chunks WHERE machine_id = 'dev') + (SELECT count(*) FROM "
        "ui_events WHERE machine_id = 'dev') + (SELECT count(*) FROM ocr_text WHERE frame_id = 20) + (SELECT count(*) "
        "FROM elements WHERE frame_id = 20) + (SELECT count(*) FROM audio_transcriptions WHERE audio_chunk_id = 30)");
  }
  RouteHarness h;
  std::string v10, v11, s23, a30;
};

TEST_F(DataDeletionRoutes, DeletesTheMachinesRowsThenItsFiles) {
  auto r = h.post("/data/delete-device", R"({"machine_id":"dev","note":"extra members are ignored"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  // Chunk 11 stays: frame 22 of another machine still shows it. The cloud chunk has no file.
  EXPECT_EQ(r.body,
            R"({"frames_deleted":3,"ocr_deleted":1,"audio_transcriptions_deleted":1,"audio_chunks_deleted":1,)"
            R"("video_chunks_deleted":2,"accessibility_deleted":0,"ui_events_deleted":1,"video_files_deleted":2,)"
            R"("audio_files_deleted":1})");
  EXPECT_EQ(dev_rows(), 1);  // chunk 11
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM video_chunks WHERE id = 11"), 1);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM frames WHERE id = 22"), 1);
  EXPECT_FALSE(fs::exists(v10));
  EXPECT_FALSE(fs::exists(s23));
  EXPECT_FALSE(fs::exists(a30));
  EXPECT_TRUE(fs::exists(v11));
  // The fixture's own rows (no machine or another one) are untouched.
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM frames WHERE id <= 5"), 5);
}

TEST_F(DataDeletionRoutes, BlankIdIsRefusedAndSpacesAreKept) {
  auto before = dev_rows();
  auto blank = h.post("/data/delete-device", R"({"machine_id":" \t\u3000 "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"({"error":"machine_id is required"})");
  auto spaced = h.post("/data/delete-device", R"({"machine_id":" dev "})");
  ASSERT_EQ(spaced.status, 200);
  EXPECT_EQ(spaced.json()["frames_deleted"], 0);
  EXPECT_EQ(dev_rows(), before);
  EXPECT_EQ(h.post("/data/delete-device", R"({})").status, 422);
  EXPECT_EQ(h.request("POST", "/data/delete-device", R"({"machine_id":"dev"})", "text/plain").status, 415);
}

TEST_F(DataDeletionRoutes, AFailingStatementChangesNothing) {
  h.sql("CREATE TRIGGER no_audio_delete BEFORE DELETE ON audio_chunks BEGIN SELECT RAISE(ABORT, 'audio kept'); END;");
  auto before = dev_rows();
  auto r = h.post("/data/delete-device", R"({"machine_id":"dev"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with("failed to delete device data: ")) << r.body;
  EXPECT_NE(r.body.find("audio kept"), std::string::npos) << r.body;
  EXPECT_EQ(dev_rows(), before);
  for (const auto& f : {v10, v11, s23, a30}) EXPECT_TRUE(fs::exists(f)) << f;
}

// ---- eviction and preview ----

class EvictPreviewRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = h.data_dir();
    v40 = make_file(d, "v40.mp4", 100);
    v42 = make_file(d, "v42.mp4", 7);
    s41 = make_file(d, "s41.jpg", 10);
    s43 = make_file(d, "s43.jpg", 10);
    a60 = make_file(d, "a60.mp4", 50);
    a61 = make_file(d, "a61.mp4", 5);
    h.sql(fmt::format(R"SQL(
INSERT INTO video_chunks (id, file_path, device_name) VALUES
 (40, '{0}', 'm'), (42, '{1}', 'm'), (45, '', 'm'), (47, 'cloud://v47', 'm'), (49, '{2}', 'm');
INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, device_name, snapshot_path) VALUES
 (41, 40, 0, '2024-06-01T10:00:00+00:00', 'm', '{3}'),
 (43, 42, 0, '2024-06-01T10:00:01+00:00', 'm', '{4}'),
 (44, 42, 1, '2024-06-03T10:00:00+00:00', 'm', NULL),
 (46, 45, 0, '2024-06-01T10:00:02+00:00', 'm', NULL),
 (48, 47, 0, '2024-06-01T10:00:03+00:00', 'm', NULL),
 (50, 49, 0, '2024-06-01T10:00:04+00:00', 'm', NULL);
INSERT INTO audio_chunks (id, file_path, timestamp) VALUES
 (60, '{5}', '2024-06-01T10:00:00+00:00'), (61, '{6}', '2024-06-03T10:00:00+00:00');
INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, is_input_device) VALUES
 (60, 0, '2024-06-01T10:00:00+00:00', 'in', 'mic', 1), (61, 0, '2024-06-03T10:00:00+00:00', 'out', 'mic', 1);
)SQL",
                      v40, v42, (h.data_dir() / "missing.mp4").string(), s41, s43, a60, a61));
  }
  static constexpr const char* kRange = R"({"start":"2024-06-01T00:00:00Z","end":"2024-06-01T23:59:59Z"})";
  static constexpr const char* kPreview = "/data/storage-preview?start=2024-06-01T00:00:00Z&end=2024-06-01T23:59:59Z";
  RouteHarness h;
  std::string v40, v42, s41, s43, a60, a61;
};

TEST_F(EvictPreviewRoutes, PreviewMatchesEvictionAndASecondRunIsEmpty) {
  auto preview = h.get(kPreview);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.body, R"({"file_count":4,"bytes":170})");

  auto cache = h.state()->frame_source_cache;
  ASSERT_TRUE(cache);
  cache->try_lock()->put(41, s41, cache->now());
  auto r = h.post("/data/evict-media", kRange);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cache->try_lock()->size(), 0u);  // served paths may name evicted files
  // Chunk 49's file is already gone: the row is evicted, no file is counted.
  EXPECT_EQ(r.body,
            R"({"video_chunks_evicted":2,"audio_chunks_evicted":1,"snapshots_evicted":2,"video_files_deleted":1,)"
            R"("audio_files_deleted":1,"snapshot_files_deleted":2,"bytes_freed":170})");
  for (const auto& f : {v40, s41, s43, a60}) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : {v42, a61}) EXPECT_TRUE(fs::exists(f)) << f;
  // Chunk 42 also shows a frame outside the range; its frame inside still loses the snapshot.
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM video_chunks WHERE id = 42 AND evicted_at IS NULL"), 1);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM frames WHERE id = 43 AND snapshot_path IS NULL"), 1);
  EXPECT_EQ(h.scalar<std::string>("SELECT file_path FROM video_chunks WHERE id = 40"), "");
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM video_chunks WHERE evicted_at IS NOT NULL"), 2);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM frames WHERE id = 41"), 1);  // text stays

  EXPECT_EQ(h.post("/data/evict-media", kRange).body,
            R"({"video_chunks_evicted":0,"audio_chunks_evicted":0,"snapshots_evicted":0,"video_files_deleted":0,)"
            R"("audio_files_deleted":0,"snapshot_files_deleted":0,"bytes_freed":0})");
  EXPECT_EQ(h.get(kPreview).body, R"({"file_count":0,"bytes":0})");
}

TEST_F(EvictPreviewRoutes, RangeRules) {
  struct Case {
    std::string target;
    long status;
    std::string body;
  };
  const std::string same = "start=2024-06-01T00:00:00Z&end=2024-06-01T00:00:00Z";
  const Case cases[] = {
      {"/data/storage-preview?" + same, 400, R"({"error":"start must be before end"})"},
      {"/data/storage-preview?start=2024-06-01T00:00:00Z", 400,
       R"({"error":"provide older_than_days or both start and end"})"},
      {"/data/storage-preview?start=&end=2024-06-01T00:00:00Z", 400,
       R"({"error":"provide older_than_days or both start and end"})"},
      {"/data/storage-preview?older_than_days=4294967295", 400, R"({"error":"start must be before end"})"},
      {"/data/storage-preview?older_than_days=30000", 400, R"({"error":"start must be before end"})"},
      // Zero days covers 1970 to now, whatever start and end say.
      {"/data/storage-preview?older_than_days=0&" + same, 200, R"({"file_count":6,"bytes":182})"},
  };
  for (const auto& c : cases) {
    auto r = h.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto equal = h.post("/data/evict-media", R"({"start":"2024-06-01T00:00:00Z","end":"2024-06-01T00:00:00Z"})");
  EXPECT_EQ(equal.status, 400);
  EXPECT_EQ(equal.body, R"({"error":"start must be before end"})");
  EXPECT_EQ(h.post("/data/evict-media", R"({"start":"yesterday","end":"now"})").status, 422);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT count(*) FROM video_chunks WHERE evicted_at IS NOT NULL"), 0);
}

// ---- backup ----

TEST(BackupRoute, WritesAPrivateCopyOnceAndRefusesPaths) {
  RouteHarness h;
  auto dest = (h.data_dir() / "backups" / "backup.sqlite").string();
  auto r = h.post("/data/backup", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(r.body.substr(0, 16), R"({"success":true,)");
  EXPECT_EQ(j["path"], dest);
  EXPECT_EQ(j["size_bytes"].get<std::uint64_t>(), fs::file_size(dest));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((h.data_dir() / "backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    auto copy = db::test::open_raw(dest, false);
    EXPECT_EQ(db::test::scalar<std::string>(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db::test::scalar<std::int64_t>(copy, "SELECT count(*) FROM frames"), 5);
  }
  auto again = h.post("/data/backup", "");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["error"], "destination already exists: " + dest);
  EXPECT_TRUE(fs::exists(dest));

  for (std::string bad : {"..%2Fx", "%2Ftmp%2Fx", "a%2Fb", "..", ""}) {
    auto b = h.post("/data/backup?path=" + bad, "");
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_TRUE(b.json()["error"].get<std::string>().starts_with("invalid backup path: ")) << b.body;
  }
  EXPECT_EQ(h.post("/data/backup?path=..%2Fx", "").json()["error"], "invalid backup path: ../x");
  EXPECT_FALSE(fs::exists(h.data_dir() / "x"));
  EXPECT_EQ(h.get("/data/backup").status, 405);

  auto quoted = h.post("/data/backup?path=it%27s.sqlite", "");
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  EXPECT_TRUE(fs::exists(h.data_dir() / "backups" / "it's.sqlite"));
}

TEST(BackupRoute, BackupsFolderThatIsAFileFails) {
  RouteHarness h(false);
  make_file(h.data_dir(), "backups", 3);
  auto r = h.post("/data/backup", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with("backup failed: ")) << r.body;
  EXPECT_EQ(fs::file_size(h.data_dir() / "backups"), 3u);
}

TEST(BackupRoute, ASymlinkInItsPlaceIsLeftAlone) {
  RouteHarness h(false);
  // A symbolic link in the destination's place is never followed nor replaced.
  fs::create_directory(h.data_dir() / "backups");
  auto elsewhere = make_file(h.data_dir(), "precious", 4);
  fs::create_symlink(elsewhere, h.data_dir() / "backups" / "link.sqlite");
  auto r = h.post("/data/backup?path=link.sqlite", "");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(fs::file_size(elsewhere), 4u);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
