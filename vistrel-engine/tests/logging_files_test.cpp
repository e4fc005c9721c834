#include "vistrel/engine/logging_files.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/testing/matchers.hpp"
#include "vistrel/testing/temp_dir.hpp"

using vistrel::testing::IsOk;

namespace {
using namespace vistrel::engine;
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// 2025-03-01T12:00:00Z
constexpr sys_seconds kNoon{seconds{1'740'830'400}};

struct TempDir : vistrel::testing::TempDir {
  TempDir() : vistrel::testing::TempDir("vistrel-logfiles", Env::untouched) {}
};

void write_file(const fs::path& p, std::size_t size, std::optional<sys_seconds> mtime = {}) {
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  if (mtime) {
    struct timespec times[2] = {{mtime->time_since_epoch().count(), 0}, {mtime->time_since_epoch().count(), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
}

std::uint64_t size_of(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A clock the test moves by hand, in a fixed zone.
struct ManualClock {
  std::shared_ptr<system_clock::time_point> now = std::make_shared<system_clock::time_point>(kNoon);
  LogClock clock(const char* zone = "UTC") const {
    auto t = now;
    return LogClock{[t] { return *t; }, locate_log_zone(zone)};
  }
};

struct Fixture {
  TempDir dir;
  ManualClock clock;
  RollingLogConfig config(std::uint64_t max_file = 100, std::uint64_t max_total = 1000) const {
    RollingLogConfig c;
    c.folder = dir.path();
    c.max_file_size = max_file;
    c.max_total_size = max_total;
    c.clock = clock.clock();
    return c;
  }
  fs::path file(std::string_view date, std::uint32_t index) const {
    return dir.path() / format_log_file_name("vistrel", "log", date, index);
  }
};

TEST(LogFileHelpers, NamesDatesAndMidnights) {
  EXPECT_EQ(format_log_file_name("vistrel", "log", "2026-12-14", 0), "vistrel.2026-12-14.0.log");
  EXPECT_EQ(format_log_file_name("vistrel", "log", "2025-03-01", 2), "vistrel.2025-03-01.2.log");

  const auto* utc = locate_log_zone("UTC");
  const auto* tokyo = locate_log_zone("Asia/Tokyo");
  const auto* havana = locate_log_zone("America/Havana");
  ASSERT_TRUE(utc && tokyo && havana);
  EXPECT_EQ(locate_log_zone("Not/AZone"), nullptr);

  EXPECT_EQ(log_date_at(kNoon, utc), "2025-03-01");
  EXPECT_EQ(log_date_at(kNoon + 12h, tokyo), "2025-03-02");  // 09:00 on the 2nd in Tokyo
  EXPECT_EQ(next_local_midnight(kNoon, utc).secs, (kNoon + 12h).time_since_epoch().count());
  EXPECT_EQ(next_local_midnight(kNoon, utc).nanos, 0u);
  EXPECT_EQ(next_local_midnight(kNoon, tokyo).secs, (kNoon + 3h).time_since_epoch().count());  // 15:00Z = 00:00 JST

  // Havana moves its clocks at midnight: 2024-03-10 00:00 does not exist (the day starts at
  // 01:00 CDT = 05:00Z); 2024-11-03 00:00 happens twice, the earlier at 04:00Z.
  const sys_seconds mar9{seconds{1'710'007'200}};                    // 2024-03-09T18:00:00Z
  const sys_seconds nov2{seconds{1'730'570'400}};                    // 2024-11-02T18:00:00Z
  EXPECT_EQ(next_local_midnight(mar9, havana).secs, 1'710'046'800);  // 2024-03-10T05:00:00Z
  EXPECT_EQ(next_local_midnight(nov2, havana).secs, 1'730'606'400);  // 2024-11-03T04:00:00Z
  EXPECT_EQ(log_date_at(system_clock::time_point(seconds{1'710'046'800}), havana), "2024-03-10");
}

TEST(LogFileHelpers, OpenAppendsAndReportsTheSize) {
  TempDir dir;
  auto first = open_log_file(dir.path(), "vistrel", "log", "2025-03-01", 0);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->size, 0u);
  ASSERT_EQ(::write(first->fd.get(), "abc", 3), 3);
  auto again = open_log_file(dir.path(), "vistrel", "log", "2025-03-01", 0);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->size, 3u);
  ASSERT_EQ(::write(again->fd.get(), "de", 2), 2);
  EXPECT_EQ(size_of(dir.path() / "vistrel.2025-03-01.0.log"), 5u);

  auto missing = open_log_file(dir.path() / "gone", "vistrel", "log", "2025-03-01", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(LogFileHelpers, ListsOnlyRegularFilesWithPrefixAndSuffix) {
  TempDir dir;
  for (auto name : {"vistrel.2025-03-01.0.log", "vistrel.x.log", "vistrel.log", "vistrel.2025-03-01.0.txt",
                    "other.2025-03-01.0.log", "vistrelx.1.log"})
    write_file(dir.path() / name, 7);
  fs::create_directory(dir.path() / "vistrel.dir.log");
  fs::create_symlink(dir.path() / "vistrel.2025-03-01.0.log", dir.path() / "vistrel.link.log");

  auto listed = list_rotated_log_files(dir.path(), "vistrel", "log");
  ASSERT_THAT(listed, IsOk());
  std::set<std::string> names;
  for (const auto& e : *listed) {
    names.insert(e.name);
    EXPECT_EQ(e.size, 7u);
    EXPECT_EQ(e.path, dir.path() / e.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"vistrel.2025-03-01.0.log", "vistrel.x.log"}));

  EXPECT_FALSE(list_rotated_log_files(dir.path() / "missing", "vistrel", "log").has_value());
}

TEST(LogRetention, DeletesOldestUntilTheRestFits) {
  struct Case {
    std::string name;
    std::uint64_t running_total;
    std::set<std::string> undeletable;
    std::set<std::string> survivors;  // of a (40 oldest), b (30), c (20); the current file always stays
    std::uint64_t total_after;
  };
  const std::vector<Case> cases = {
      {"total at the cap deletes nothing", 50, {}, {"a", "b", "c"}, 50},
      {"one byte over starts a pass", 51, {}, {"c"}, 30},
      {"undeletable oldest is skipped and keeps counting", 51, {"a"}, {"a"}, 50},
      {"undeletable middle file", 51, {"b"}, {"b"}, 40},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto name = [](const std::string& s) {
      return "vistrel.2025-02-" + std::string(s == "a" ? "01" : s == "b" ? "02" : "03") + ".0.log";
    };
    write_file(dir.path() / name("a"), 40, kNoon - 72h);
    write_file(dir.path() / name("b"), 30, kNoon - 48h);
    write_file(dir.path() / name("c"), 20, kNoon - 24h);
    write_file(dir.path() / "vistrel.2025-03-01.0.log", 10, kNoon - 96h);  // current: oldest mtime, still kept
    write_file(dir.path() / "notes.txt", 500);

    LogRetentionState s{dir.path(), "vistrel", "log", "2025-03-01", 0, 10, c.running_total, 50};
    std::vector<std::string> attempts;
    enforce_log_retention(s, [&](const fs::path& p) -> std::error_code {
      attempts.push_back(p.filename().string());
      for (const auto& u : c.undeletable)
        if (p.filename() == name(u)) return std::make_error_code(std::errc::permission_denied);
      return system_log_file_remover()(p);
    });

    std::set<std::string> expected = {"vistrel.2025-03-01.0.log", "notes.txt"};
    for (const auto& s2 : c.survivors) expected.insert(name(s2));
    EXPECT_EQ(names_in(dir.path()), expected) << c.name;
    EXPECT_EQ(s.running_total, c.total_after) << c.name;
  }
}

TEST(LogRetention, OnlyTheCurrentFileSetsTheTotalToItsSize) {
  TempDir dir;
  write_file(dir.path() / "vistrel.2025-03-01.3.log", 300);
  LogRetentionState s{dir.path(), "vistrel", "log", "2025-03-01", 3, 300, 900, 100};
  enforce_log_retention(s);
  EXPECT_TRUE(fs::exists(dir.path() / "vistrel.2025-03-01.3.log"));
  EXPECT_EQ(s.running_total, 300u);

  LogRetentionState gone{dir.path() / "missing", "vistrel", "log", "2025-03-01", 3, 300, 900, 100};
  enforce_log_retention(gone);
  EXPECT_EQ(gone.running_total, 900u);  // listing failed: nothing changes
}

TEST(RollingLogWriter, StartIndexContinuesTodaysHighestFile) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::size_t>> files;
    std::uint32_t index;
    std::uint64_t size;
  };
  const std::vector<Case> cases = {
      {"no files: index 0", {}, 0, 0},
      {"highest below the limit is continued",
       {{"vistrel.2025-03-01.0.log", 100}, {"vistrel.2025-03-01.3.log", 10}},
       3,
       10},
      {"highest at the limit moves on", {{"vistrel.2025-03-01.3.log", 100}}, 4, 0},
      {"a leading plus counts", {{"vistrel.2025-03-01.+5.log", 10}}, 5, 0},
      {"names that are not a u32 are ignored",
       {{"vistrel.2025-03-01.x.log", 1},
        {"vistrel.2025-03-01.-7.log", 1},
        {"vistrel.2025-03-01.7a.log", 1},
        {"vistrel.2025-03-01.++7.log", 1},
        {"vistrel.2025-03-01.99999999999.log", 1},
        {"vistrel.2025-03-01.2.log", 4}},
       2,
       4},
      {"other days do not count", {{"vistrel.2025-02-28.9.log", 10}}, 0, 0},
  };
  for (const auto& c : cases) {
    Fixture fx;
    std::uint64_t total = 0;
    for (const auto& [name, size] : c.files) {
      write_file(fx.dir.path() / name, size);
      total += size;
    }
    auto w = RollingLogWriter::open(fx.config());
    ASSERT_THAT(w, IsOk()) << c.name;
    EXPECT_EQ(w->index(), c.index) << c.name;
    EXPECT_EQ(w->current_size(), c.size) << c.name;
    EXPECT_EQ(w->date(), "2025-03-01");
    EXPECT_EQ(w->running_total(), total) << c.name;
    EXPECT_TRUE(fs::exists(fx.file("2025-03-01", c.index))) << c.name;
  }
}

TEST(RollingLogWriter, CreatesTheFolderOrReportsWhyNot) {
  Fixture fx;
  auto cfg = fx.config();
  cfg.folder = fx.dir.path() / "a" / "b";
  auto w = RollingLogWriter::open(cfg);
  ASSERT_THAT(w, IsOk());
  EXPECT_TRUE(fs::exists(cfg.folder / "vistrel.2025-03-01.0.log"));

  write_file(fx.dir.path() / "plain", 1);
  cfg.folder = fx.dir.path() / "plain" / "sub";
  auto bad = RollingLogWriter::open(cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().step, RollingLogWriter::OpenStep::create_folder);
  EXPECT_EQ(bad.error().path, cfg.folder);
}

TEST(RollingLogWriter, RollsBeforeARecordWouldOverflowTheFile) {
  Fixture fx;
  auto w = RollingLogWriter::open(fx.config(100));
  ASSERT_THAT(w, IsOk());
  ASSERT_TRUE(w->write_all(std::string(60, 'a')));
  ASSERT_TRUE(w->write_all(std::string(40, 'b')));  // ends exactly at the limit: same file
  EXPECT_EQ(w->index(), 0u);
  ASSERT_TRUE(w->write_all("c"));  // would exceed: next index, whole record there
  EXPECT_EQ(w->index(), 1u);
  EXPECT_EQ(size_of(fx.file("2025-03-01", 0)), 100u);
  EXPECT_EQ(size_of(fx.file("2025-03-01", 1)), 1u);
  EXPECT_EQ(w->running_total(), 100u);

  // A record larger than the limit goes whole into an empty file, and the next one moves on.
  Fixture big;
  auto w2 = RollingLogWriter::open(big.config(100));
  ASSERT_TRUE(w2->write_all(std::string(250, 'z')));
  EXPECT_EQ(w2->index(), 0u);
  EXPECT_EQ(size_of(big.file("2025-03-01", 0)), 250u);
  ASSERT_TRUE(w2->write_all("next"));
  EXPECT_EQ(w2->index(), 1u);
  EXPECT_EQ(size_of(big.file("2025-03-01", 1)), 4u);
}

TEST(RollingLogWriter, MidnightStartsTheNewDateAtIndexZero) {
  Fixture fx;
  *fx.clock.now = kNoon + 11h + 59min + 59s;  // 23:59:59Z
  auto w = RollingLogWriter::open(fx.config(10));
  ASSERT_THAT(w, IsOk());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->write_all("0123456789"));
  EXPECT_EQ(w->index(), 2u);
  *fx.clock.now = kNoon + 12h;  // midnight
  ASSERT_TRUE(w->write_all("after"));
  EXPECT_EQ(w->date(), "2025-03-02");
  EXPECT_EQ(w->index(), 0u);
  EXPECT_EQ(w->current_file_name(), "vistrel.2025-03-02.0.log");
  EXPECT_EQ(size_of(fx.file("2025-03-02", 0)), 5u);
  EXPECT_EQ(w->next_rotation().secs, (kNoon + 36h).time_since_epoch().count());
  EXPECT_EQ(w->running_total(), 30u);
}

TEST(RollingLogWriter, RetentionAfterASwitchDeletesTheOldestFiles) {
  Fixture fx;
  // 250 units of older files and a cap of 200.
  write_file(fx.file("2025-02-26", 0), 100, kNoon - 96h);
  write_file(fx.file("2025-02-27", 0), 100, kNoon - 72h);
  write_file(fx.file("2025-02-28", 0), 50, kNoon - 48h);
  auto w = RollingLogWriter::open(fx.config(100, 200));
  ASSERT_THAT(w, IsOk());
  EXPECT_EQ(w->running_total(), 250u);
  ASSERT_TRUE(w->write_all(std::string(10, 'a')));  // no switch: nothing deleted
  EXPECT_EQ(names_in(fx.dir.path()).size(), 4u);
  ASSERT_TRUE(w->write_all(std::string(95, 'b')));  // switch to index 1, prune
  EXPECT_EQ(w->index(), 1u);
  EXPECT_EQ(names_in(fx.dir.path()), (std::set<std::string>{"vistrel.2025-02-27.0.log", "vistrel.2025-02-28.0.log",
                                                            "vistrel.2025-03-01.0.log", "vistrel.2025-03-01.1.log"}));
  EXPECT_EQ(w->running_total(), 160u);
}

TEST(RollingLogWriter, RetentionNeverDeletesTheCurrentFile) {
  Fixture fx;
  write_file(fx.file("2025-02-28", 0), 100, kNoon - 48h);
  write_file(fx.file("2025-03-02", 0), 300, kNoon - 72h);  // tomorrow's file, alone over the cap
  *fx.clock.now = kNoon + 11h + 59min + 59s;
  auto w = RollingLogWriter::open(fx.config(1000, 200));
  ASSERT_TRUE(w->write_all("x"));
  *fx.clock.now = kNoon + 12h;
  ASSERT_TRUE(w->write_all("y"));
  EXPECT_EQ(w->current_file_name(), "vistrel.2025-03-02.0.log");
  EXPECT_EQ(names_in(fx.dir.path()), (std::set<std::string>{"vistrel.2025-03-02.0.log"}));
  EXPECT_EQ(size_of(fx.file("2025-03-02", 0)), 301u);
  EXPECT_EQ(w->running_total(), 300u);
}

TEST(RollingLogWriter, UndeletableFileIsSkippedAndStaysCounted) {
  Fixture fx;
  write_file(fx.file("2025-02-27", 0), 100, kNoon - 72h);
  write_file(fx.file("2025-02-28", 0), 100, kNoon - 48h);
  auto cfg = fx.config(100, 150);
  const fs::path stuck = fx.file("2025-02-27", 0);
  cfg.remove = [stuck](const fs::path& p) -> std::error_code {
    if (p == stuck) return std::make_error_code(std::errc::operation_not_permitted);
    return system_log_file_remover()(p);
  };
  auto w = RollingLogWriter::open(cfg);
  ASSERT_TRUE(w->write_all(std::string(60, 'a')));
  ASSERT_TRUE(w->write_all(std::string(60, 'b')));  // switch, prune
  // The stuck file is passed over; the newer ones go until the counted rest fits.
  EXPECT_EQ(names_in(fx.dir.path()), (std::set<std::string>{"vistrel.2025-02-27.0.log", "vistrel.2025-03-01.1.log"}));
  EXPECT_EQ(w->running_total(), 100u);
}

TEST(RollingLogWriter, FailedOpenFailsTheRecordAndLaterRecordsTryAgain) {
  Fixture fx;
  auto cfg = fx.config(10);
  cfg.folder = fx.dir.path() / "logs";
  auto w = RollingLogWriter::open(cfg);
  ASSERT_TRUE(w->write_all("0123456789"));
  fs::remove_all(cfg.folder);
  auto failed = w->write_all("more");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  fs::create_directory(cfg.folder);
  ASSERT_TRUE(w->write_all("back"));
  EXPECT_EQ(w->index(), 2u);  // each attempt takes the next index
  EXPECT_EQ(size_of(cfg.folder / "vistrel.2025-03-01.2.log"), 4u);
}

}  // namespace
