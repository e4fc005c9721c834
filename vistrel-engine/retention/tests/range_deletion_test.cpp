#include "vistrel/engine/retention/range_deletion.hpp"

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/matchers.hpp"

namespace vistrel::engine::retention {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::test::open_db;
using db::test::open_raw;
using db::test::TestRuntime;
using vistrel::testing::IsOk;

const UtcTime kT0 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

std::string at(std::chrono::milliseconds offset) { return db::format_db_timestamp(kT0 + offset); }

std::set<std::int64_t> ids(db::Connection& c, std::string_view sql) {
  auto v = db::query_all<std::int64_t>(c, sql);
  if (!v) throw std::runtime_error(v.error().to_string());
  return {v->begin(), v->end()};
}

// A data folder with its database and the media files the rows name.
class DataFolder {
 public:
  DataFolder() {
    fs::create_directories(media());
    db_ = open_db(rt_, (dir_.path() / "data" / "db.sqlite").string());
    raw_ = open_raw((dir_.path() / "data" / "db.sqlite").string(), false);
  }
  ~DataFolder() {
    if (db_) rt_.run(db_->close());
  }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path media() const { return data() / "media"; }
  std::string file(std::string_view name) {
    auto p = (media() / name).string();
    std::ofstream(p) << "x";
    return p;
  }
  void sql(std::string_view s) { db::test::exec(raw_, s); }
  db::Connection& raw() { return raw_; }
  db::DatabaseManager& db() { return *db_; }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return rt_.run(std::move(aw));
  }

  vistrel::testing::TempDir dir_;
  TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  db::Connection raw_;
};

// The window [1 h, 2 h] with rows on and just beside its edges, chunks inside it, across its
// end and not yet used, shared elements whose owner lies inside, and audio in every state.
void seed(DataFolder& f) {
  const auto m = [](int minutes) { return at(std::chrono::minutes(minutes)); };
  f.sql(fmt::format(
      R"SQL(
INSERT INTO video_chunks (id, file_path, cloud_blob_id, evicted_at) VALUES
 (1, '{v1}', NULL, NULL),            -- wholly inside, local only
 (2, '{v2}', 'blob-2', NULL),        -- wholly inside, archived
 (3, '{v3}', NULL, NULL),            -- across the window's end
 (4, '', NULL, '2024-05-02T00:00:00.000+00:00'),  -- evicted
 (5, 'cloud://v/5.mp4', NULL, NULL), -- kept in the cloud only
 (6, '{v6}', NULL, NULL);            -- just written, no frames yet
INSERT INTO frames (id, video_chunk_id, timestamp, snapshot_path, cloud_blob_id, elements_ref_frame_id) VALUES
 (1, NULL, '{before}', NULL, NULL, NULL),
 (2, 1, '{m70}', NULL, NULL, NULL),
 (3, 2, '{m80}', NULL, NULL, NULL),
 (4, 3, '{m110}', NULL, NULL, NULL),
 (5, 3, '{m130}', NULL, NULL, NULL),
 (6, 4, '{m75}', NULL, NULL, NULL),
 (7, 5, '{m76}', NULL, NULL, NULL),
 (8, NULL, '{m90}', '{s8}', NULL, NULL),
 (9, NULL, '{m91}', '{s9}', 'blob-9', NULL),
 (10, NULL, '{end}', NULL, NULL, NULL),
 (11, NULL, '{m100}', NULL, NULL, NULL),
 (12, NULL, '{m140}', NULL, NULL, 11),
 (13, NULL, '{m150}', NULL, NULL, 11),
 (14, NULL, '{m101}', NULL, NULL, 11),
 (15, NULL, '{after}', '{s15}', NULL, NULL);
INSERT INTO ocr_text (frame_id, text) VALUES (2, 'in'), (8, 'in'), (15, 'out');
INSERT INTO elements (id, frame_id, source, role) VALUES (1, 11, 'a11y', 'shared'), (2, 8, 'a11y', 'own'),
 (3, 15, 'a11y', 'out');
INSERT INTO audio_chunks (id, file_path, timestamp, transcription_status) VALUES
 (1, '{a1}', '{m70}', 'transcribed'),   -- transcribed inside
 (2, '{a2}', '{m115}', 'transcribed'),  -- transcripts across the end
 (3, '{a3}', '{m80}', 'silent'),        -- no transcript
 (4, '{a4}', '{m75}', 'pending'),       -- pending, old
 (5, '{a5}', '{m105}', 'pending'),      -- pending, recent
 (6, '', '{m85}', 'transcribed');       -- file already evicted
INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription) VALUES
 (1, 1, 0, '{m70}', 'a'), (2, 2, 0, '{m115}', 'b'), (3, 2, 1, '{m125}', 'c'), (4, 6, 0, '{m85}', 'd');
INSERT INTO ui_events (id, timestamp, event_type) VALUES (1, '{before}', 'click'), (2, '{m95}', 'click'),
 (3, '{end}', 'key'), (4, '{after}', 'key');
)SQL",
      fmt::arg("v1", f.file("v1.mp4")), fmt::arg("v2", f.file("v2.mp4")), fmt::arg("v3", f.file("v3.mp4")),
      fmt::arg("v6", f.file("v6.mp4")), fmt::arg("s8", f.file("s8.jpg")), fmt::arg("s9", f.file("s9.jpg")),
      fmt::arg("s15", f.file("s15.jpg")), fmt::arg("a1", f.file("a1.mp4")), fmt::arg("a2", f.file("a2.mp4")),
      fmt::arg("a3", f.file("a3.mp4")), fmt::arg("a4", f.file("a4.mp4")), fmt::arg("a5", f.file("a5.mp4")),
      fmt::arg("before", at(1h - 500ms)), fmt::arg("end", at(2h)), fmt::arg("after", at(2h + 500ms)),
      fmt::arg("m70", m(70)), fmt::arg("m75", m(75)), fmt::arg("m76", m(76)), fmt::arg("m80", m(80)),
      fmt::arg("m85", m(85)), fmt::arg("m90", m(90)), fmt::arg("m91", m(91)), fmt::arg("m95", m(95)),
      fmt::arg("m100", m(100)), fmt::arg("m101", m(101)), fmt::arg("m105", m(105)), fmt::arg("m110", m(110)),
      fmt::arg("m115", m(115)), fmt::arg("m125", m(125)), fmt::arg("m130", m(130)), fmt::arg("m140", m(140)),
      fmt::arg("m150", m(150))));
}

std::set<std::string> files_left(const DataFolder& f) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(f.media())) out.insert(e.path().filename().string());
  return out;
}

struct ModeCase {
  bool archived_only;
  std::set<std::int64_t> frames, video_chunks, audio_chunks, transcripts;
  std::set<std::string> files;
  std::vector<std::string> video_files, audio_files, snapshot_files;  // names, in order
};

std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
  return out;
}

TEST(TimeRangeDeletion, DeletesRowsThenOnlyTheFilesNothingUses) {
  const ModeCase cases[] = {
      {.archived_only = false,
       .frames = {1, 5, 12, 13, 15},
       .video_chunks = {3, 6},
       .audio_chunks = {2, 5},
       .transcripts = {3},
       .files = {"a2.mp4", "a5.mp4", "s15.jpg", "v3.mp4", "v6.mp4"},
       .video_files = {"v1.mp4", "v2.mp4"},
       .audio_files = {"a1.mp4", "a3.mp4", "a4.mp4"},
       .snapshot_files = {"s8.jpg", "s9.jpg"}},
      // Only what the cloud holds goes: local-only video and snapshots keep their files (and
      // the unarchived chunk its row), local audio keeps its transcripts.
      {.archived_only = true,
       .frames = {1, 5, 12, 13, 15},
       .video_chunks = {1, 3, 6},
       .audio_chunks = {1, 2, 3, 4, 5},
       .transcripts = {1, 2, 3},
       .files = {"a1.mp4", "a2.mp4", "a3.mp4", "a4.mp4", "a5.mp4", "s15.jpg", "s8.jpg", "v1.mp4", "v3.mp4", "v6.mp4"},
       .video_files = {"v2.mp4"},
       .audio_files = {},
       .snapshot_files = {"s9.jpg"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.archived_only ? "archived only" : "all");
    DataFolder f;
    seed(f);
    DeleteOptions o{.archived_only = k.archived_only, .pending_kept_after = kT0 + 90min};
    auto r = f.run(delete_time_range_batch(f.db(), kT0 + 1h, kT0 + 2h, o));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->frames_deleted, 10u);
    EXPECT_EQ(r->ocr_deleted, 2u);
    EXPECT_EQ(r->ui_events_deleted, 2u);
    EXPECT_EQ(r->audio_transcriptions_deleted, k.archived_only ? 1u : 3u);
    EXPECT_EQ(names(r->video_files), k.video_files);
    EXPECT_THAT(names(r->audio_files), ::testing::UnorderedElementsAreArray(k.audio_files));
    EXPECT_EQ(names(r->snapshot_files), k.snapshot_files);

    // The database has lost the rows before any file is touched.
    EXPECT_EQ(files_left(f).size(), 12u);
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM frames"), k.frames);
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM video_chunks"), k.video_chunks);
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM audio_chunks"), k.audio_chunks);
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM audio_transcriptions"), k.transcripts);
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM ui_events"), (std::set<std::int64_t>{1, 4}));
    EXPECT_EQ(ids(f.raw(), "SELECT frame_id FROM ocr_text"), (std::set<std::int64_t>{15}));
    // The shared elements moved to the lowest referrer outside the window, which holds them
    // itself; the other referrer points at it.
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM elements WHERE frame_id = 12"), (std::set<std::int64_t>{1}));
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM frames WHERE elements_ref_frame_id = 12"), (std::set<std::int64_t>{13}));
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM frames WHERE elements_ref_frame_id IS NOT NULL"),
              (std::set<std::int64_t>{13}));
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM elements"), (std::set<std::int64_t>{1, 3}));

    std::vector<std::string> all = r->video_files;
    all.insert(all.end(), r->audio_files.begin(), r->audio_files.end());
    all.insert(all.end(), r->snapshot_files.begin(), r->snapshot_files.end());
    auto removed = remove_data_files(f.data(), all);
    EXPECT_EQ(removed.removed, all.size());
    EXPECT_TRUE(removed.failures.empty());
    EXPECT_EQ(files_left(f), k.files);

    // A second run over the same window finds nothing.
    auto again = f.run(delete_time_range_batch(f.db(), kT0 + 1h, kT0 + 2h, o));
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->rows_deleted() + again->video_chunks_deleted + again->audio_chunks_deleted, 0u);
    EXPECT_TRUE(again->video_files.empty() && again->audio_files.empty() && again->snapshot_files.empty());
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM frames"), k.frames);
  }
}

TEST(TimeRangeDeletion, EvictionKeepsRowsAndFreesChunksByRule) {
  struct Case {
    ChunkRule rule;
    std::set<std::int64_t> video_evicted, audio_evicted;
  };
  // 7 began before the window (an earlier window's work), 3 runs on after it.
  const Case cases[] = {
      {ChunkRule::WhollyInside, {1, 2}, {1, 3, 4}},
      {ChunkRule::EndsInside, {1, 2, 7}, {1, 3, 4, 7}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rule == ChunkRule::EndsInside ? "ends inside" : "wholly inside");
    DataFolder f;
    seed(f);
    f.sql(
        fmt::format("INSERT INTO video_chunks (id, file_path) VALUES (7, '{}');"
                    "INSERT INTO frames (video_chunk_id, timestamp) VALUES (7, '{}'), (7, '{}');"
                    "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (7, '{}', '{}');"
                    "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) "
                    "VALUES (7, 0, '{}', 'x'), (7, 1, '{}', 'y')",
                    f.file("v7.mp4"), at(50min), at(70min), f.file("a7.mp4"), at(50min), at(50min), at(70min)));
    const auto frames_before = ids(f.raw(), "SELECT id FROM frames");
    DeleteOptions o{.pending_kept_after = kT0 + 90min};
    auto r = f.run(evict_media_in_range(f.db(), kT0 + 1h, kT0 + 2h, k.rule, o));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM video_chunks WHERE evicted_at IS NOT NULL AND file_path = '' AND id != 4"),
              k.video_evicted);
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM audio_chunks WHERE file_path = '' AND id != 6"), k.audio_evicted);
    EXPECT_EQ(r->video_chunks, k.video_evicted.size());  // the chunk evicted before is not counted again
    EXPECT_EQ(r->audio_chunks, k.audio_evicted.size());
    EXPECT_EQ(r->snapshots, 2u);
    EXPECT_EQ(names(r->snapshot_paths), (std::vector<std::string>{"s8.jpg", "s9.jpg"}));
    EXPECT_EQ(r->video_paths.size() + r->audio_paths.size(), k.video_evicted.size() + k.audio_evicted.size());
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM frames"), frames_before);
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM frames WHERE snapshot_path IS NOT NULL"), (std::set<std::int64_t>{15}));
    EXPECT_EQ(ids(f.raw(), "SELECT id FROM video_chunks WHERE file_path = 'cloud://v/5.mp4'"),
              (std::set<std::int64_t>{5}));
  }
}

TEST(TimeRangeDeletion, FailedWindowKeepsEveryRowAndHandsBackNoFiles) {
  DataFolder f;
  seed(f);
  f.sql("CREATE TRIGGER no_ui_delete BEFORE DELETE ON ui_events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = f.run(delete_time_range_batch(f.db(), kT0 + 1h, kT0 + 2h));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(ids(f.raw(), "SELECT id FROM frames").size(), 15u);
  EXPECT_EQ(ids(f.raw(), "SELECT id FROM video_chunks").size(), 6u);
  EXPECT_EQ(ids(f.raw(), "SELECT id FROM audio_transcriptions").size(), 4u);
  EXPECT_EQ(ids(f.raw(), "SELECT frame_id FROM elements WHERE id = 1"), (std::set<std::int64_t>{11}));
  EXPECT_EQ(files_left(f).size(), 12u);
}

TEST(TimeRangeDeletion, OrphanCleanupTouchesOnlyTheNamedChunks) {
  DataFolder f;
  seed(f);
  // 3 still has frames, 6 is named and unused, 1 is unused once its frame goes but not named.
  f.sql("DELETE FROM frames WHERE video_chunk_id = 1");
  auto r = f.run(cleanup_orphaned_chunks(f.db(), {3, 6, 6}, {2, 3}));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->video_chunks, 1u);
  EXPECT_EQ(names(r->video_files), std::vector<std::string>{"v6.mp4"});
  EXPECT_EQ(r->audio_chunks, 1u);
  EXPECT_EQ(names(r->audio_files), std::vector<std::string>{"a3.mp4"});
  EXPECT_EQ(ids(f.raw(), "SELECT id FROM video_chunks"), (std::set<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids(f.raw(), "SELECT id FROM audio_chunks"), (std::set<std::int64_t>{1, 2, 4, 5, 6}));
}

TEST(TimeRangeDeletion, OldestTimestampAndStoredTimes) {
  DataFolder f;
  auto none = f.run(oldest_timestamp(f.db()));
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);
  // UI events do not count; the earliest of frames and transcripts does.
  f.sql(
      fmt::format("INSERT INTO ui_events (timestamp, event_type) VALUES ('{}', 'k');"
                  "INSERT INTO frames (timestamp) VALUES ('{}');"
                  "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) "
                  "VALUES (1, 0, '{}', 't')",
                  at(0ms), at(2h), at(1h + 500ms)));
  auto oldest = f.run(oldest_timestamp(f.db()));
  ASSERT_THAT(oldest, IsOk());
  EXPECT_EQ(*oldest, kT0 + 1h + 500ms);
  EXPECT_EQ(bind_time(kT0), at(0ms));
  EXPECT_EQ(bind_time(UtcTime{} - 24h), bind_time(UtcTime{}));
}

TEST(RemoveDataFiles, RemovesOnlyFilesInsideTheDataFolder) {
  DataFolder f;
  const fs::path outside = f.dir_.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, f.media() / "link.jpg");
  fs::create_symlink(f.dir_.path(), f.media() / "up");
  fs::create_directories(f.media() / "folder");
  const std::string inside = f.file("in.jpg");
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {inside, true},
      {(f.media() / "gone.jpg").string(), true},  // already missing
      {(f.media() / "link.jpg").string(), true},  // the link goes, its target stays
      {"", true},
      {"cloud://bucket/x.jpg", true},
      {outside.string(), false},
      {(f.media() / ".." / ".." / "outside.txt").string(), false},
      {(f.media() / "up" / "outside.txt").string(), false},  // through a linked folder
      {"media/in.jpg", false},                               // relative
      {(f.media() / "folder").string(), false},
      {f.data().string(), false},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  auto r = remove_data_files(f.data(), paths);
  std::set<std::string> failed;
  for (const auto& e : r.failures) failed.insert(e.path);
  for (const auto& c : cases) EXPECT_EQ(!failed.contains(c.path), c.ok) << c.path;
  EXPECT_EQ(r.removed, 3u);
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(fs::is_symlink(f.media() / "link.jpg"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_directory(f.media() / "folder"));
}

}  // namespace
}  // namespace vistrel::engine::retention
