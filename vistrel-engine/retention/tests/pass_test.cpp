#include "vistrel/engine/retention/pass.hpp"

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

const UtcTime kCutoff = std::chrono::sys_days{std::chrono::year{2024} / 5 / 10};

std::set<std::int64_t> ids(db::Connection& c, std::string_view sql) {
  auto v = db::query_all<std::int64_t>(c, sql);
  if (!v) throw std::runtime_error(v.error().to_string());
  return {v->begin(), v->end()};
}

class Folder {
 public:
  Folder() {
    fs::create_directories(media());
    db_ = open_db(rt_, (dir_.path() / "data" / "db.sqlite").string());
    raw_ = open_raw((dir_.path() / "data" / "db.sqlite").string(), false);
  }
  ~Folder() {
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
  PassOutcome pass(PassInputs in) {
    in.data_dir = data();
    if (in.cutoff == UtcTime{}) in.cutoff = kCutoff;
    in.pause = 0ms;
    auto r = rt_.run(retention_pass(*db_, std::move(in)));
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
  }
  // A frame every `step` over [from, to), each a snapshot with its own file.
  void frames(UtcTime from, UtcTime to, UtcTime::duration step) {
    int n = 0;
    std::string sql = "BEGIN;";
    for (auto t = from; t < to; t += step, ++n)
      sql += fmt::format("INSERT INTO frames (timestamp, snapshot_path) VALUES ('{}', '{}');",
                         db::format_db_timestamp(t), file(fmt::format("f{}.jpg", db::format_db_timestamp(t))));
    sql += "COMMIT;";
    this->sql(sql);
  }

  vistrel::testing::TempDir dir_;
  TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  db::Connection raw_;
};

// The widths of the windows a pass over three days takes, for a given database time per window.
TEST(RetentionPass, WindowsFollowTheWriteLockTime) {
  struct Case {
    std::string_view name;
    std::function<runtime::Duration(std::size_t)> db_time;
    std::vector<int> first_hours;  // widths while more than a day is left
  };
  const Case cases[] = {
      {"quick windows double up to a day", [](std::size_t) { return 100ms; }, {1, 2, 4, 8, 16, 24}},
      {"slow windows halve, never under an hour",
       [](std::size_t i) { return i < 4 ? runtime::Duration(100ms) : runtime::Duration(3s); },
       {1, 2, 4, 8, 16, 8, 4, 2, 1, 1, 1}},
      {"middling windows keep their width", [](std::size_t i) { return i == 0 ? 100ms : 1s; }, {1, 2, 2, 2, 2}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Folder f;
    f.sql(fmt::format("INSERT INTO frames (timestamp) VALUES ('{}')", db::format_db_timestamp(kCutoff - 72h)));
    auto logs = db::test::capture_logs();
    std::vector<UtcTime::duration> widths;
    std::vector<UtcTime> ends;
    PassInputs in;
    in.mode = RetentionMode::All;
    in.window_time = [&](UtcTime s, UtcTime e, runtime::Duration) {
      widths.push_back(e - s);
      ends.push_back(e);
      return k.db_time(widths.size() - 1);
    };
    auto out = f.pass(in);
    EXPECT_FALSE(out.restarted);
    EXPECT_EQ(out.reached, kCutoff);
    EXPECT_EQ(out.records, 1u);
    ASSERT_GE(widths.size(), k.first_hours.size());
    for (std::size_t i = 0; i < k.first_hours.size(); ++i)
      EXPECT_EQ(widths[i], std::chrono::hours(k.first_hours[i])) << "window " << i;
    // The windows tile the span, and the last day goes in single hours.
    UtcTime at = kCutoff - 72h;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (kCutoff - at <= 24h) {
        EXPECT_LE(widths[i], 1h) << "window " << i;
      }
      at += widths[i];
      EXPECT_EQ(ends[i], at);
    }
    EXPECT_EQ(at, kCutoff);
    EXPECT_EQ(logs->count("retention: 3d behind cutoff, catching up with wide windows"), 1u);
    EXPECT_EQ(logs->count(fmt::format("({} windows, 1 records)", widths.size())), 1u);
  }
}

TEST(RetentionPass, MediaModeEvictsFilesKeepsRowsAndResumes) {
  Folder f;
  f.frames(kCutoff - 3h, kCutoff + 1h, 30min);  // 8 frames, 6 before the cut-off
  const auto chunk_file = f.file("v.mp4"), across_file = f.file("across.mp4");
  f.sql(fmt::format(
      "INSERT INTO video_chunks (id, file_path) VALUES (1, '{}'), (2, '{}'), (3, 'cloud://v/3.mp4');"
      "INSERT INTO frames (video_chunk_id, timestamp) VALUES (1, '{}'), (2, '{}'), (2, '{}'), (3, '{}');",
      chunk_file, across_file, db::format_db_timestamp(kCutoff - 150min), db::format_db_timestamp(kCutoff - 10min),
      db::format_db_timestamp(kCutoff + 10min), db::format_db_timestamp(kCutoff - 100min)));
  fs::remove(f.media() / fmt::format("f{}.jpg", db::format_db_timestamp(kCutoff - 2h)));  // gone by hand

  auto logs = db::test::capture_logs();
  auto out = f.pass({.mode = RetentionMode::Media});
  EXPECT_EQ(out.reached, kCutoff);
  EXPECT_EQ(out.records, 7u);  // six snapshots and one chunk
  EXPECT_EQ(out.files_gone, 1u);
  EXPECT_EQ(out.failed_windows, 0u);
  EXPECT_EQ(logs->count("retention: 1 files were already gone"), 1u);
  EXPECT_EQ(logs->count("failed to evict"), 0u);
  EXPECT_EQ(ids(f.raw(), "SELECT COUNT(*) FROM frames"), (std::set<std::int64_t>{12}));
  EXPECT_EQ(ids(f.raw(), "SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL"), (std::set<std::int64_t>{2}));
  EXPECT_EQ(ids(f.raw(), "SELECT id FROM video_chunks WHERE evicted_at IS NOT NULL AND file_path = ''"),
            (std::set<std::int64_t>{1}));
  EXPECT_FALSE(fs::exists(chunk_file));
  EXPECT_TRUE(fs::exists(across_file));  // it still has a frame after the cut-off
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.media())) ++left;
  EXPECT_EQ(left, 3u);

  // The next pass starts where this one ended and finds nothing before it.
  std::vector<UtcTime> starts;
  PassInputs next{.cutoff = kCutoff + 5min, .mode = RetentionMode::Media, .resume = out.reached};
  next.window_time = [&](UtcTime s, UtcTime, runtime::Duration d) {
    starts.push_back(s);
    return d;
  };
  auto again = f.pass(next);
  EXPECT_EQ(starts, std::vector<UtcTime>{kCutoff});
  EXPECT_EQ(again.records, 1u);  // the snapshot taken at the old cut-off itself
  EXPECT_EQ(ids(f.raw(), "SELECT COUNT(*) FROM frames WHERE snapshot_path IS NOT NULL"), (std::set<std::int64_t>{1}));
}

TEST(RetentionPass, EmptyDatabaseAndNothingOldEnough) {
  Folder f;
  auto logs = db::test::capture_logs();
  auto empty = f.pass({});
  EXPECT_EQ(empty.reached, kCutoff);
  EXPECT_EQ(empty.windows, 0u);
  f.frames(kCutoff + 1h, kCutoff + 2h, 30min);
  auto young = f.pass({.mode = RetentionMode::All});
  EXPECT_EQ(young.windows, 0u);
  EXPECT_EQ(young.records, 0u);
  EXPECT_EQ(logs->count("pass done"), 0u);
  EXPECT_EQ(logs->count("incremental vacuum"), 0u);
}

TEST(RetentionPass, RestartStopsBeforeTheNextWindow) {
  Folder f;
  f.frames(kCutoff - 5h + 30min, kCutoff, 1h);
  int checks = 0;
  auto out = f.pass({.mode = RetentionMode::All, .restart = [&] { return ++checks > 2; }});
  EXPECT_TRUE(out.restarted);
  EXPECT_EQ(out.windows, 2u);
  EXPECT_EQ(out.records, 3u);  // the first window's end is the next frame
  EXPECT_EQ(out.reached, kCutoff - 150min);
  EXPECT_EQ(ids(f.raw(), "SELECT COUNT(*) FROM frames"), (std::set<std::int64_t>{2}));
}

TEST(RetentionPass, FailedWindowIsCountedAndLaterWindowsStillRun) {
  Folder f;
  f.frames(kCutoff - 150min, kCutoff, 1h);
  // Only the middle window's UI event refuses to go.
  f.sql(fmt::format("INSERT INTO frames (timestamp) VALUES ('{}');", db::format_db_timestamp(kCutoff - 170min)));
  f.sql(
      fmt::format("INSERT INTO ui_events (timestamp, event_type) VALUES ('{}', 'stuck');"
                  "CREATE TRIGGER stuck BEFORE DELETE ON ui_events WHEN old.event_type = 'stuck' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                  db::format_db_timestamp(kCutoff - 80min)));
  auto logs = db::test::capture_logs();
  auto out = f.pass({.mode = RetentionMode::All});
  EXPECT_EQ(out.windows, 3u);  // from 170 min before the cut-off, in 1 h windows
  EXPECT_EQ(out.failed_windows, 1u);
  EXPECT_EQ(out.records, 3u);
  EXPECT_EQ(out.reached, kCutoff);
  EXPECT_EQ(logs->count("retention: window failed for range"), 1u);
  // The failed window kept its frame and its snapshot file.
  auto kept = db::format_db_timestamp(kCutoff - 90min);
  EXPECT_EQ(ids(f.raw(), "SELECT COUNT(*) FROM frames"), (std::set<std::int64_t>{1}));
  EXPECT_TRUE(fs::exists(f.media() / fmt::format("f{}.jpg", kept)));
}

TEST(RetentionPass, VacuumGivesPagesBackOnlyWhenIncremental) {
  for (int mode : {2, 0}) {
    SCOPED_TRACE(mode);
    Folder f;
    if (mode == 0) f.sql("PRAGMA auto_vacuum = NONE; VACUUM;");
    ASSERT_EQ(db::test::scalar<std::int64_t>(f.raw(), "PRAGMA auto_vacuum"), mode);
    f.sql(
        "CREATE TABLE filler (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
        "INSERT INTO filler SELECT randomblob(8000) FROM n; DROP TABLE filler;");
    const auto free_before = db::test::scalar<std::int64_t>(f.raw(), "PRAGMA freelist_count");
    ASSERT_GT(free_before, 0);
    auto logs = db::test::capture_logs();
    auto freed = f.rt_.run(incremental_vacuum(f.db(), 0ms));
    ASSERT_THAT(freed, IsOk());
    EXPECT_EQ(*freed, mode == 2 ? static_cast<std::uint64_t>(free_before) : 0u);
    EXPECT_EQ(db::test::scalar<std::int64_t>(f.raw(), "PRAGMA freelist_count"), mode == 2 ? 0 : free_before);
    EXPECT_EQ(logs->count(fmt::format("retention: incremental vacuum freed {} pages", *freed)), 1u);
  }
}

TEST(RetentionPass, FormatElapsed) {
  struct Case {
    std::uint64_t s;
    std::uint32_t ns;
    std::string_view text;
  };
  for (const auto& c : {Case{125, 5, "2m5s"}, Case{60, 0, "1m0s"}, Case{59, 999'999'999, "59s"}, Case{1, 0, "1s"},
                        Case{0, 730'500'000, "730ms"}, Case{0, 0, "0ms"}})
    EXPECT_EQ(format_elapsed(c.s, c.ns), c.text);
}

}  // namespace
}  // namespace vistrel::engine::retention
