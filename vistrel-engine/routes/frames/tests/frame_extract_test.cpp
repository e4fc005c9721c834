// Extraction from chunks against ffmpeg/ffprobe shims: probe outcomes and the seek they give,
// the metadata cache, the private frame folder and its clean-up, and the extraction gate.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#include "frames_fixture.hpp"

namespace vistrel::engine::routes::frames::test {
namespace {

namespace vu = video_utils;

constexpr const char* kFfmpegShim = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
D="$(dirname "$0")"
echo "$@" >> "$D/ffmpeg.args"
for last; do :; done
if [ -e "$D/ffmpeg.block" ]; then
  echo $$ >> "$D/ffmpeg.pids"
  printf 'partial' > "$last"
  while [ ! -e "$D/ffmpeg.release" ]; do sleep 0.05; done
fi
if [ -e "$D/ffmpeg.mkdir" ]; then mkdir "$last"; exit 0; fi
printf '\377\330\377fake' > "$last"
exit 0
)SH";

constexpr const char* kFfprobeShim = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
D="$(dirname "$0")"
echo x >> "$D/probe.calls"
[ -e "$D/probe.err" ] && cat "$D/probe.err" >&2
[ -e "$D/probe.json" ] && cat "$D/probe.json"
exit $(cat "$D/probe.rc" 2>/dev/null || echo 0)
)SH";

// Whether a process other than a zombie is in process group `pgid`.
bool live_in_group(pid_t pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') return true;
  }
  return false;
}

class FrameExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    shims_ = dir_.path() / "bin";
    fs::create_directories(shims_);
    make_executable(shims_ / "ffmpeg", kFfmpegShim);
    make_executable(shims_ / "ffprobe", kFfprobeShim);
    core::ffmpeg::set_ffmpeg_path_cached(shims_ / "ffmpeg");
    vu::set_frame_folder_data_dir(dir_.path());
    vu::video_metadata_cache().clear();
    chunk_ = (dir_.path() / "chunk.mp4").string();
    write_file(chunk_, std::string(2048, 'v'));
  }
  void TearDown() override { vistrel::log::install(nullptr); }

  void probe_answers(const std::string& json, int rc = 0, const std::string& err = "") {
    for (auto f : {"probe.json", "probe.err", "probe.rc", "probe.calls", "ffmpeg.args"}) fs::remove(shims_ / f);
    if (!json.empty()) write_file(shims_ / "probe.json", json);
    if (!err.empty()) write_file(shims_ / "probe.err", err);
    write_file(shims_ / "probe.rc", std::to_string(rc));
  }
  std::string seek_given() {
    std::string args = read_file(shims_ / "ffmpeg.args");
    auto p = args.find("-ss ");
    if (p == std::string::npos) return "<no ffmpeg run>";
    return args.substr(p + 4, args.find(' ', p + 4) - p - 4);
  }
  std::size_t lines(const std::string& name) {
    std::string s = read_file(shims_ / name);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }
  std::shared_ptr<server::AppState> state() {
    auto st = std::make_shared<server::AppState>();
    st->data_dir = dir_.path().string();
    st->video_quality = "medium";
    st->frame_extraction_permits = std::make_shared<runtime::Semaphore>(3);
    st->frame_source_cache = std::make_shared<FramePathCache>();
    return st;
  }
  std::expected<std::string, std::string> extract(std::int64_t offset, const std::string& quality = "10") {
    return rt_.run(vu::extract_chunk_frame(chunk_, quality, offset));
  }

  TempDir dir_;
  TestRuntime rt_;
  fs::path shims_;
  std::string chunk_;
};

std::string probe_json(const std::string& rate, const std::optional<std::string>& duration,
                       const std::optional<std::string>& avg = std::nullopt) {
  std::string fmt_part = duration ? fmt::format(R"("format":{{"duration":"{}"}})", *duration) : R"("format":{})";
  std::string avg_part = avg ? fmt::format(R"(,"avg_frame_rate":"{}")", *avg) : "";
  return fmt::format(R"({{"streams":[{{"r_frame_rate":"{}"{}}}],{}}})", rate, avg_part, fmt_part);
}

TEST_F(FrameExtract, ProbeOutcomesAndTheSeekTheyGive) {
  struct Case {
    std::string name, json;
    int rc;
    std::string err;
    std::int64_t offset;
    std::string seek;   // "" when extraction fails
    std::string error;  // prefix of the failure text
    bool cached;
  };
  const std::vector<Case> cases{
      {"0/0 reads as 1 fps", probe_json("0/0", "100.0"), 0, "", 30, "30.000", "", true},
      {"no duration never clamps", probe_json("2/1", std::nullopt), 0, "", 40, "20.000", "", true},
      {"past the end clamps to the last frame", probe_json("2/1", "10.0"), 0, "", 40, "9.500", "", true},
      {"NTSC rate", probe_json("30000/1001", "100"), 0, "", 30, "1.001", "", true},
      {"rate text of three pieces", probe_json("1/2/3", "100"), 0, "", 7, "7.000", "", true},
      // What ffprobe says of 100 frames a second apart less one: the guessed base rate would
      // seek offset 50 to 1.98 s, two frames in.
      {"average rate over the guessed base rate", probe_json("101/4", "99.000000", "100/99"), 0, "", 50, "49.500", "",
       true},
      {"average 0/0 leaves the base rate", probe_json("2/1", "100", "0/0"), 0, "", 5, "2.500", "", true},
      {"unparsable average leaves the base rate", probe_json("2/1", "100", "x"), 0, "", 5, "2.500", "", true},
      {"moov atom not found", "", 1, "moov atom not found\n", 0, "", "VIDEO_CORRUPTED: cannot read metadata from ",
       false},
      {"Invalid data in any case", "", 1, "INVALID DATA found when processing input", 0, "",
       "VIDEO_CORRUPTED: cannot read metadata from ", false},
      {"other probe failures use defaults", "", 1, "something odd", 3, "3.000", "", false},
      {"unparsable output uses defaults", "not json", 0, "", 4, "4.000", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vu::video_metadata_cache().clear();
    probe_answers(c.json, c.rc, c.err);
    auto logs = db::test::capture_logs();
    auto r = extract(c.offset);
    if (c.seek.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error + chunk_ + " - ffprobe failed: ")) << r.error();
      EXPECT_EQ(seek_given(), "<no ffmpeg run>");
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(seek_given(), c.seek);
      EXPECT_TRUE(fs::exists(*r));
      EXPECT_TRUE(fs::path(*r).filename().string().starts_with(fmt::format("frame_{}_", c.offset)));
    }
    EXPECT_EQ(vu::video_metadata_cache().size(), c.cached ? 1u : 0u);
    if (!c.cached && !c.seek.empty()) {
      EXPECT_EQ(logs->count("failed to get video metadata, using defaults: "), 1u);
    }
  }
}

// At 30 fps every offset, the last included, seeks into its own frame's interval (after the
// frame before it, not past its own start: ffmpeg serves the first frame at or after the seek),
// and offsets past the end serve the last frame. 7 frames probe as 0.233333 s.
TEST_F(FrameExtract, ThirtyFpsEveryOffsetSeeksIntoItsOwnFrame) {
  struct Case {
    int frames;
    std::string duration;
  };
  for (const Case& c : {Case{30, "1.000000"}, Case{7, "0.233333"}}) {
    vu::video_metadata_cache().clear();
    for (int k = 0; k <= c.frames + 1; ++k) {
      SCOPED_TRACE(::testing::Message() << c.frames << " frames, offset " << k);
      probe_answers(probe_json("30/1", c.duration));
      auto r = extract(k);
      ASSERT_TRUE(r) << r.error();
      const std::string seek = seek_given();
      const auto dot = seek.find('.');
      ASSERT_NE(dot, std::string::npos) << seek;
      ASSERT_EQ(seek.size() - dot, 4u) << seek;
      const long ms = std::stol(seek.substr(0, dot)) * 1000 + std::stol(seek.substr(dot + 1));
      const long served = std::min(k, c.frames - 1);
      EXPECT_LE(ms * 30, served * 1000) << seek;        // not past its own frame's time
      EXPECT_GT(ms * 30, (served - 1) * 1000) << seek;  // after the frame before it
    }
  }
}

TEST_F(FrameExtract, CacheHitSkipsFfprobeAndEachCallGetsItsOwnFile) {
  probe_answers(probe_json("1/1", "10"));
  auto a = extract(2);
  auto b = extract(2);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(lines("probe.calls"), 1u);
}

TEST_F(FrameExtract, ChunkSizeAndPresenceChecks) {
  probe_answers(probe_json("1/1", "10"));
  write_file(chunk_, "");
  EXPECT_EQ(extract(0).error(), "VIDEO_CORRUPTED: empty file " + chunk_);
  write_file(chunk_, std::string(1023, 'v'));
  EXPECT_EQ(extract(0).error(), "VIDEO_CORRUPTED: file too small (1023 bytes) " + chunk_);
  write_file(chunk_, std::string(1024, 'v'));
  EXPECT_TRUE(extract(0));
  EXPECT_EQ(rt_.run(vu::extract_chunk_frame("/nonexistent/c.mp4", "10", 0)).error(),
            "VIDEO_NOT_FOUND: /nonexistent/c.mp4");
  core::ffmpeg::set_ffmpeg_path_cached(std::nullopt);
  EXPECT_EQ(extract(0).error(), "failed to find ffmpeg path");
}

TEST_F(FrameExtract, FfprobeMissingIsCodedButNotPermittedFallsBack) {
  probe_answers(probe_json("1/1", "10"));
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  setenv("PATH", shims_.c_str(), 1);  // no `which`, no ffprobe on it
  fs::remove(shims_ / "ffprobe");
  auto missing = extract(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            fmt::format("FFPROBE_NOT_FOUND: cannot extract frame from {} - ffprobe binary not found. Ensure ffprobe is "
                        "installed alongside ffmpeg. Error: No such file or directory (os error 2)",
                        chunk_));
  write_file(shims_ / "ffprobe", kFfprobeShim);
  ::chmod((shims_ / "ffprobe").c_str(), 0644);
  auto logs = db::test::capture_logs();
  auto denied = extract(5);
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(denied) << denied.error();
  EXPECT_EQ(seek_given(), "5.000");
  EXPECT_EQ(logs->count("failed to get video metadata, using defaults: Permission denied (os error 13)"), 1u);
  EXPECT_EQ(vu::video_metadata_cache().size(), 0u);
}

TEST_F(FrameExtract, MetadataCachePrunesAtOneThousand) {
  vu::VideoMetadataCache cache;
  for (int i = 0; i < 1000; ++i) cache.insert("c" + std::to_string(i), {1.0, 10.0});
  EXPECT_EQ(cache.size(), 1000u);
  cache.insert("c-new", {1.0, 10.0});
  EXPECT_EQ(cache.size(), 501u);
  EXPECT_TRUE(cache.get("c-new"));
}

TEST_F(FrameExtract, PurgeRemovesFilesOlderThanAnHour) {
  fs::path folder = vu::frame_folder();
  ASSERT_TRUE(vu::ensure_private_frame_folder(folder));
  auto age = [&](const fs::path& p, int minutes) {
    struct timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= minutes * 60;
    tv[1] = tv[0];
    ::utimes(p.c_str(), tv);
  };
  write_file(folder / "young.jpg", "x");
  write_file(folder / "old.jpg", "x");
  fs::create_directories(folder / "old-dir");
  age(folder / "young.jpg", 59);
  age(folder / "old.jpg", 61);
  age(folder / "old-dir", 61);
  auto logs = db::test::capture_logs();
  rt_.run(vu::purge_stale_frame_files(folder));
  EXPECT_TRUE(fs::exists(folder / "young.jpg"));
  EXPECT_FALSE(fs::exists(folder / "old.jpg"));
  EXPECT_EQ(logs->count("Failed to remove old frame: "), 1u);
  vu::purge_extracted_frames();
  EXPECT_FALSE(fs::exists(folder / "young.jpg"));
}

TEST_F(FrameExtract, FrameFolderMustBePrivateAndNotALink) {
  probe_answers(probe_json("1/1", "10"));
  fs::path folder = vu::frame_folder();
  fs::create_directories(folder.parent_path());
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", folder);
  auto linked = extract(0);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), fmt::format("frame folder {} is not private", folder.string()));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
  fs::remove(folder);
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(extract(0).error(), fmt::format("frame folder {} is not private", folder.string()));
  fs::remove(folder);
  ASSERT_TRUE(extract(0));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(FrameExtract, ServingFailureAfterExtractionIsReportedAndTheCacheStillHoldsThePath) {
  probe_answers(probe_json("1/1", "10"));
  write_file(shims_ / "ffmpeg.mkdir", "");  // the "JPEG" cannot be served as a file
  auto st = state();
  auto r = rt_.run(extract_and_serve_frame(chunk_, 42, 1, st, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to serve file: 500 Internal Server Error");
  auto g = st->frame_source_cache->try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->get(42));
  // The redacted form reports its own failure and stores nothing.
  g.reset();
  auto red = rt_.run(extract_and_serve_frame(chunk_, 43, 1, st, true));
  ASSERT_FALSE(red);
  EXPECT_TRUE(red.error().starts_with("PII redaction failed: 500")) << red.error();
  EXPECT_FALSE(st->frame_source_cache->try_lock()->get(43));
}

TEST_F(FrameExtract, QualityTableIsExact) {
  const std::vector<std::pair<std::string, std::string>> table{{"max", "2"},     {"high", "4"},  {"low", "18"},
                                                               {"medium", "10"}, {"High", "10"}, {"", "10"}};
  for (const auto& [setting, q] : table) EXPECT_EQ(jpeg_qscale_for(setting), q) << setting;
}

TEST_F(FrameExtract, AFourthExtractionWaitsForAPermit) {
  probe_answers(probe_json("1/1", "10"));
  write_file(shims_ / "ffmpeg.block", "");
  auto st = state();
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::vector<runtime::JoinHandle<bool>> tasks;
    for (int i = 0; i < 4; ++i) {
      auto one = [](std::string chunk, std::shared_ptr<server::AppState> s, int id) -> boost::asio::awaitable<bool> {
        auto r = co_await extract_and_serve_frame(chunk, id, 1, s, false);
        co_return r.has_value();
      };
      tasks.push_back(runtime::spawn("extract", one(chunk_, st, i + 1)));
    }
    for (int i = 0; i < 400 && lines("ffmpeg.pids") < 3; ++i)
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    co_await runtime::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lines("ffmpeg.pids"), 3u);
    EXPECT_EQ(st->frame_extraction_permits->available_permits(), 0u);
    write_file(shims_ / "ffmpeg.release", "");
    for (auto& t : tasks) {
      auto ok = co_await t.join();
      EXPECT_TRUE(ok && *ok);
    }
  };
  rt_.run(body());
  EXPECT_EQ(lines("ffmpeg.pids"), 4u);
  EXPECT_EQ(st->frame_extraction_permits->available_permits(), 3u);
}

TEST_F(FrameExtract, CancelledHungExtractionLeavesNoChildAndFreesItsPermit) {
  probe_answers(probe_json("1/1", "10"));
  write_file(shims_ / "ffmpeg.block", "");
  auto st = state();
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto one = [](std::string chunk, std::shared_ptr<server::AppState> s) -> boost::asio::awaitable<bool> {
      auto r = co_await extract_and_serve_frame(chunk, 1, 1, s, false);
      co_return r.has_value();
    };
    auto task = runtime::spawn("extract", one(chunk_, st));
    for (int i = 0; i < 400 && lines("ffmpeg.pids") < 1; ++i)
      co_await runtime::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(lines("ffmpeg.pids"), 1u);
    task.abort();
    auto r = co_await task.join();
    EXPECT_FALSE(r);
  };
  rt_.run(body());
  pid_t pid = std::stoi(read_file(shims_ / "ffmpeg.pids"));
  EXPECT_EQ(::kill(pid, 0), -1);  // the child is gone and reaped
  EXPECT_EQ(errno, ESRCH);
  bool group_alive = true;
  for (int i = 0; i < 100 && group_alive; ++i) {
    group_alive = live_in_group(pid);
    if (group_alive) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(group_alive);  // its own children too
  EXPECT_EQ(st->frame_extraction_permits->available_permits(), 3u);
  EXPECT_TRUE(fs::is_empty(vu::frame_folder()));  // no partial JPEG left
}

}  // namespace
}  // namespace vistrel::engine::routes::frames::test
