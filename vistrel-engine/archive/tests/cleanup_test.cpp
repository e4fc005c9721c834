// The archive's local clean-up: nothing is deleted unless it is archived (or audio, which is
// kept), sparse records take few windows, and the pauses run on the runtime's clock.
#include "vistrel/engine/archive/cleanup.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const UtcTime kBase = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
std::string ts(UtcTime t) { return db::format_db_timestamp(t); }

class Folder {
 public:
  explicit Folder(std::shared_ptr<runtime::Clock> clock = nullptr) : rt_(std::move(clock)) {
    db_ = db::test::open_db(rt_, (dir_.path() / "db.sqlite").string());
    raw_ = db::test::open_raw((dir_.path() / "db.sqlite").string(), false);
  }
  ~Folder() { rt_.run(db_->close()); }
  std::string file(std::string_view name) {
    auto p = (dir_.path() / name).string();
    std::ofstream(p) << "x";
    return p;
  }
  void sql(std::string_view s) { db::test::exec(raw_, s); }
  std::int64_t count(std::string_view s) { return db::test::scalar<std::int64_t>(raw_, s); }
  CleanupReport cleanup(UtcTime cutoff, runtime::Duration pause = 0ms) {
    return rt_.run(archive_local_cleanup(*db_, dir_.path(), cutoff, pause));
  }

  vistrel::testing::TempDir dir_;
  db::test::TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  db::Connection raw_;
};

TEST(ArchiveCleanup, StopsAtTheFirstUnarchivedMediaAndKeepsAudio) {
  struct Case {
    std::string_view name;
    std::string_view held;  // the frame whose media holds the clean-up; empty: none
  };
  const Case cases[] = {
      {"all archived", ""},
      {"unarchived snapshot on disk", "snap"},
      {"unarchived chunk on disk", "chunk"},
      {"unarchived snapshot already gone", "gone"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Folder f;
    const auto archived = f.file("a.jpg"), snap = f.file("s.jpg"), chunk = f.file("c.mp4"), audio = f.file("m.mp4");
    f.sql(
        fmt::format("INSERT INTO video_chunks (id, file_path, device_name, fps, cloud_blob_id) VALUES (1, '{}', 'd', "
                    "1, {})",
                    chunk, k.held == "chunk" ? "NULL" : "'blob-c'"));
    f.sql(fmt::format(
        "INSERT INTO frames (id, timestamp, snapshot_path, cloud_blob_id, video_chunk_id) VALUES "
        "(1, '{}', '{}', 'blob-a', NULL), (2, '{}', '{}', {}, NULL), (3, '{}', NULL, NULL, 1), (4, '{}', NULL, NULL, "
        "NULL)",
        ts(kBase), archived, ts(kBase + 2h), k.held == "gone" ? (f.dir_.path() / "missing.jpg").string() : snap,
        k.held == "snap" || k.held == "gone" ? "NULL" : "'blob-s'", ts(kBase + 4h), ts(kBase + 6h)));
    f.sql(fmt::format("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '{}', '{}')", audio,
                      ts(kBase + 1h)));
    f.sql(
        fmt::format("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
                    "is_input_device) VALUES (1, 0, '{}', 'words', 'mic', 1)",
                    ts(kBase + 1h)));
    // UI events before the first frame are cleaned too.
    f.sql(fmt::format("INSERT INTO ui_events (timestamp, event_type) VALUES ('{}', 'key')", ts(kBase - 30min)));

    auto r = f.cleanup(kBase + 10h);
    EXPECT_EQ(r.failed_windows, 0u);
    EXPECT_FALSE(fs::exists(archived));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM ui_events"), 0);
    EXPECT_TRUE(fs::exists(audio));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM audio_transcriptions"), 1);
    if (k.held == "snap") {
      ASSERT_TRUE(r.held);
      EXPECT_EQ(r.held->at, kBase + 2h);
      EXPECT_EQ(r.held->path, snap);
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM frames"), 3);  // frame 1 only is gone
      EXPECT_TRUE(fs::exists(snap));
      EXPECT_TRUE(fs::exists(chunk));
    } else if (k.held == "chunk") {
      ASSERT_TRUE(r.held);
      EXPECT_EQ(r.held->at, kBase + 4h);
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM frames"), 2);
      EXPECT_FALSE(fs::exists(snap));
      EXPECT_TRUE(fs::exists(chunk));
    } else {
      EXPECT_FALSE(r.held);
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM frames"), 0);
      EXPECT_FALSE(fs::exists(chunk));
      EXPECT_EQ(f.count("SELECT COUNT(*) FROM video_chunks"), 0);
    }
  }
}

TEST(ArchiveCleanup, ARowAtTheCutoffStays) {
  Folder f;
  f.sql(fmt::format("INSERT INTO frames (timestamp) VALUES ('{}'), ('{}')", ts(kBase), ts(kBase + 1h)));
  f.cleanup(kBase + 1h);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM frames"), 1);
}

TEST(ArchiveCleanup, SparseYearsTakeAWindowPerRowAndPauseOnTheRuntimeClock) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  Folder f(clock);
  for (int y = 0; y < 3; ++y)
    f.sql(fmt::format("INSERT INTO frames (timestamp) VALUES ('{}')", ts(kBase + std::chrono::days(365 * y))));
  const auto others = clock->pending_timers();  // the database's own
  std::optional<CleanupReport> report;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    report = f.cleanup(kBase + std::chrono::days(3 * 365), 500ms);
    done = true;
  });
  const auto started = clock->now();
  // Time moves only while the clean-up sleeps.
  for (int i = 0; i < 100 && !done; ++i)
    if (clock->wait_for_timers(others + 1, 100ms)) clock->advance(500ms);
  runner.join();
  ASSERT_TRUE(report);
  // One window per row (each empty window jumps to the next row) and one at the end.
  EXPECT_LE(report->windows, 6u);
  EXPECT_EQ(report->rows_deleted, 3u);
  EXPECT_EQ(clock->now() - started, report->windows * 500ms);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM frames"), 0);
}

}  // namespace
}  // namespace vistrel::engine::archive
