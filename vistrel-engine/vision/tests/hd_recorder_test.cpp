// The HD recorder against real ffmpeg and SQLite, with a scripted screen and virtual time: the
// tick loop runs on the virtual clock, ffmpeg and the database in real time.
#include "vistrel/engine/vision/hd_recorder.hpp"

#include <csignal>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "vistrel/core/process.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/vision/high_fps_controller.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/sck_capture/platform.hpp"
#include "vistrel/sck_capture/scripted.hpp"
#include "vistrel/testing/matchers.hpp"

#include "test_support.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Chunk {
  fs::path path;
  std::int64_t start_ms = 0;
};

std::size_t count_containing(const test::LogCapture& logs, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : logs.lines()) n += l.message.find(needle) != std::string::npos;
  return n;
}

// Top-level MP4 box types in file order.
std::vector<std::string> mp4_boxes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> types;
  for (;;) {
    unsigned char h[8];
    if (!in.read(reinterpret_cast<char*>(h), 8)) break;
    std::uint64_t size = (std::uint64_t{h[0]} << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    types.emplace_back(reinterpret_cast<char*>(h + 4), 4);
    std::uint64_t header = 8;
    if (size == 1) {
      unsigned char l[8];
      if (!in.read(reinterpret_cast<char*>(l), 8)) break;
      size = 0;
      for (unsigned char c : l) size = (size << 8) | c;
      header = 16;
    }
    if (size == 0) break;  // runs to the end
    in.seekg(static_cast<std::streamoff>(size - header), std::ios::cur);
  }
  return types;
}

struct Probe {
  int width = 0, height = 0, frames = 0;
};
Probe ffprobe(const fs::path& p) {
  core::Command c("ffprobe");
  c.args({"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
          "stream=width,height,nb_read_frames", "-of", "csv=p=0", p.string()});
  auto out = core::run(c, {.timeout = std::chrono::milliseconds(20000)});
  Probe r;
  if (!out || !out->status.success()) return r;
  std::sscanf(out->stdout_data.c_str(), "%d,%d,%d", &r.width, &r.height, &r.frames);
  return r;
}

int frames_of_finalize(const std::string& line) {
  const auto at = line.find(" (");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 2);
}

class HdRecorderTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-hd-{}", std::random_device{}());
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<db::DatabaseManager> database;
  std::shared_ptr<HighFpsController> hd;
  std::shared_ptr<sck_capture::ScreenPlatform> previous;
  std::shared_ptr<test::LogCapture> logs = test::engine_logs();
  std::size_t idle_timers = 0;
  runtime::JoinHandle<void> task;

  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  std::uint32_t width = 640, height = 360;

  void start_env(std::uint32_t w = 640, std::uint32_t h = 360) {
    width = w;
    height = h;
    fs::create_directories(dir);
    nlohmann::json script = {
        {"content",
         {{"displays", {{{"id", 1}, {"frame", {0, 0, width, height}}, {"width", width}, {"height", height}}}},
          {"windows", nlohmann::json::array()}}},
        {"windows", nlohmann::json::array()},
        {"stream", {{"frames", 3}, {"shot", {{"fill", {200, 40, 40, 255}}}}}}};
    previous = sck_capture::set_platform(std::make_shared<sck_capture::ScriptedPlatform>(script, dir));
    log::install(logs);
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 4;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
    db::DbConfig cfg;
    cfg.integrity_check_delay = 24h;
    database = **rt->block_on(db::DatabaseManager::open((dir / "db.sqlite").string(), cfg));
    hd = std::make_shared<HighFpsController>(100, nullptr, std::nullopt, clock);  // 10 fps
    idle_timers = clock->pending_timers() + 1;
  }

  void spawn_recorder(HdRecorderOptions opt) {
    HdRecorderInputs in;
    in.monitor = screen::MonitorHandle::from_fallback(1, {"Scripted", width, height, 0, 0, true});
    in.device_name = "monitor_1";
    in.snapshot_dir = dir / "data";
    in.db = database;
    in.controller = hd;
    task = rt->spawn("hd-recorder", hd_recorder_loop(std::move(in), std::move(opt)));
  }

  // Moves virtual time in 100 ms steps, each once the recorder waits on its timer again; the
  // short real pause lets the encoder (real time) keep up with the virtual ticks.
  void run_for(runtime::Duration total) {
    for (runtime::Duration d{}; d < total; d += 100ms) {
      wait_idle();
      // A new chunk's encoder runs in real time and shows nothing when its first frame is ready:
      // give it a pause that a loaded machine still meets before the ticks move on.
      const auto started = count_containing(*logs, "hd recording started");
      std::this_thread::sleep_for(started != chunks_seen ? 300ms : 2ms);
      chunks_seen = started;
      clock->advance(100ms);
    }
    wait_idle();
  }
  // The recorder waits on its timer and nothing else does (a database wait arms one too).
  void wait_idle() {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (clock->pending_timers() != idle_timers && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(200us);
  }
  std::size_t chunks_seen = 0;

  // Advances virtual time until `n` lines contain `needle` (at most `limit` of virtual time).
  bool run_until(std::string_view needle, std::size_t n, runtime::Duration limit = 10s) {
    for (runtime::Duration d{}; d < limit; d += 100ms) {
      if (count_containing(*logs, needle) >= n) return true;
      run_for(100ms);
    }
    return count_containing(*logs, needle) >= n;
  }

  // Waits in real time for `n` lines containing `needle`.
  bool wait_logs(std::string_view needle, std::size_t n, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count_containing(*logs, needle) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<std::string> lines_with(std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& l : logs->lines())
      if (l.message.find(needle) != std::string::npos) out.push_back(l.message);
    return out;
  }

  std::vector<Chunk> chunk_files() {
    std::vector<Chunk> out;
    const std::regex name(R"(hd_monitor_1_(\d+)\.mp4)");
    if (!fs::exists(dir / "data")) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "data")) {
      std::smatch m;
      const std::string f = e.path().filename().string();
      if (e.is_regular_file() && std::regex_match(f, m, name)) out.push_back({e.path(), std::stoll(m[1])});
    }
    std::sort(out.begin(), out.end(), [](const Chunk& a, const Chunk& b) { return a.start_ms < b.start_ms; });
    return out;
  }

  db::Connection reader() { return std::move(*db::Connection::open((dir / "db.sqlite").string())); }

  void TearDown() override {
    if (rt) {
      task.abort();
      (void)rt->block_on(task.join());
      (void)rt->block_on(database->close());
      rt.reset();
    }
    events::SCREEN_IS_LOCKED = false;
    log::install(nullptr);
    if (previous) sck_capture::set_platform(previous);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Every ffmpeg the recorder started has been reaped (a detached reaper gets a moment; ffmpeg
// finishing its file on a loaded machine can take seconds).
void expect_no_children() {
  for (int i = 0; i < 3000; ++i) {
    errno = 0;
    if (::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "a child process is left behind";
}

}  // namespace

TEST(HdRecorderRules, FrameRateArgumentsAndPath) {
  const struct {
    std::uint64_t interval;
    std::uint32_t fps;
  } rates[] = {{0, 10}, {33, 30}, {100, 10}, {250, 4}, {1000, 1}, {1001, 1}, {2000, 1}, {10, 60}, {1, 60}};
  for (auto r : rates) EXPECT_EQ(hd_fps_for_interval(r.interval), r.fps) << r.interval;

  const std::vector<std::string> want = {"-nostdin",   "-y",
                                         "-loglevel",  "error",
                                         "-f",         "image2pipe",
                                         "-vcodec",    "mjpeg",
                                         "-framerate", "30",
                                         "-i",         "-",
                                         "-vf",        "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                                         "-c:v",       "libx264",
                                         "-preset",    "veryfast",
                                         "-crf",       "23",
                                         "-pix_fmt",   "yuv420p",
                                         "-r",         "30",
                                         "-movflags",  "+faststart",
                                         "/d/out.mp4"};
  EXPECT_EQ(hd_ffmpeg_args(30, "/d/out.mp4"), want);

  // 2024-03-10T23:59:59.123Z
  const runtime::SystemTime t = runtime::SystemTime{} + 1710115199123ms;
  EXPECT_EQ(hd_chunk_path("/data", "monitor_7", t), fs::path("/data/2024-03-10/hd_monitor_7_1710115199123.mp4"));
}

TEST_F(HdRecorderTest, SessionIsRecordedInChunksWithIndexRows) {
  start_env();
  hd->start_timer(60);
  HdRecorderOptions opt;
  opt.max_chunk = 3s;
  spawn_recorder(opt);
  run_for(7s);
  hd->stop();
  run_for(200ms);
  ASSERT_TRUE(wait_logs("hd recording finalized", 3));

  const auto files = chunk_files();
  ASSERT_EQ(files.size(), 3u);
  const auto finals = lines_with("hd recording finalized");
  ASSERT_EQ(finals.size(), 3u);
  auto conn = reader();
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path.string());
    const int written = frames_of_finalize(finals[i]);
    // 3 s, 3 s and the last second at 10 fps; the first ticks of a chunk may come before its first frame.
    const int expected = i < 2 ? 30 : 10;
    EXPECT_GE(written, expected - 4);
    EXPECT_LE(written, expected + 1);
    const auto p = ffprobe(files[i].path);
    EXPECT_EQ(p.frames, written);
    EXPECT_EQ(p.width % 2, 0);
    EXPECT_EQ(p.height % 2, 0);
    EXPECT_EQ(p.width, 640);
    const auto boxes = mp4_boxes(files[i].path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);

    const auto chunk_id =
        db::query_one<std::int64_t>(conn, "SELECT id FROM video_chunks WHERE file_path = ?1", files[i].path.string());
    ASSERT_THAT(chunk_id, IsOk());
    EXPECT_EQ(*db::query_one<double>(conn, "SELECT fps FROM video_chunks WHERE id = ?1", *chunk_id), 10.0);
    EXPECT_EQ(*db::query_one<std::string>(conn, "SELECT device_name FROM video_chunks WHERE id = ?1", *chunk_id),
              "monitor_1");
    const auto offsets = *db::query_all<std::int64_t>(
        conn, "SELECT offset_index FROM frames WHERE video_chunk_id = ?1 ORDER BY offset_index", *chunk_id);
    const auto stamps = *db::query_all<std::string>(
        conn, "SELECT timestamp FROM frames WHERE video_chunk_id = ?1 ORDER BY offset_index", *chunk_id);
    std::vector<std::int64_t> want_offsets;
    std::vector<std::string> want_stamps;
    for (std::int64_t o = 0; o < written; o += 10) {
      want_offsets.push_back(o);
      want_stamps.push_back(
          db::format_db_timestamp(db::UtcTime{} + std::chrono::milliseconds(files[i].start_ms + o * 100)));
    }
    EXPECT_EQ(offsets, want_offsets);
    EXPECT_EQ(stamps, want_stamps);
  }
  EXPECT_EQ(*db::query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM video_chunks"), 3);
  // The three chunks follow each other: 3 s apart on the recorder's wall clock.
  EXPECT_EQ(files[1].start_ms - files[0].start_ms, 3000);
  EXPECT_EQ(files[2].start_ms - files[1].start_ms, 3000);
  expect_no_children();
}

TEST_F(HdRecorderTest, LockEndsTheChunkWithinOneTickAndRecordingResumesAfter) {
  start_env(321, 181);  // odd sizes: the file is cut to even ones
  hd->start_timer(60);
  spawn_recorder({});
  run_for(1s);
  events::SCREEN_IS_LOCKED = true;
  clock->advance(100ms);  // one tick
  ASSERT_TRUE(wait_logs("hd recording finalized", 1, 15s));
  run_for(1s);  // locked: idle polling, no new chunk
  EXPECT_EQ(count_containing(*logs, "hd recording started"), 1u);
  events::SCREEN_IS_LOCKED = false;
  run_for(1s);
  EXPECT_EQ(count_containing(*logs, "hd recording started"), 2u);
  hd->stop();
  run_for(200ms);
  ASSERT_TRUE(wait_logs("hd recording finalized", 2));

  const auto files = chunk_files();
  ASSERT_EQ(files.size(), 2u);
  const auto p = ffprobe(files[0].path);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 180);
  const int first = frames_of_finalize(lines_with("hd recording finalized")[0]);
  EXPECT_EQ(p.frames, first);
  EXPECT_LE(first, 11);  // 1 s at 10 fps, and nothing after the lock's tick
  expect_no_children();
}

TEST_F(HdRecorderTest, WithoutFfmpegEveryAttemptWarnsAndRetriesEveryTwoSeconds) {
  start_env();
  hd->start_timer(60);
  HdRecorderOptions opt;
  opt.ffmpeg_lookup = [] { return std::optional<fs::path>(); };
  spawn_recorder(opt);
  const std::string warn = "hd recorder: chunk on monitor 1 ended with error: ffmpeg not found";
  ASSERT_TRUE(wait_logs(warn, 1, 5s));
  run_for(1900ms);
  EXPECT_EQ(count_containing(*logs, warn), 1u);
  run_for(100ms);
  ASSERT_TRUE(wait_logs(warn, 2, 5s));
  run_for(2s);
  ASSERT_TRUE(wait_logs(warn, 3, 5s));
  auto conn = reader();
  EXPECT_EQ(*db::query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM video_chunks"), 0);
}

TEST_F(HdRecorderTest, FailingFfmpegLeavesNoFileAndNoRows) {
  start_env();
  // Writes the output file, then fails.
  const fs::path fake = dir / "fake-ffmpeg";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\nfor last; do :; done\necho junk > \"$last\"\nexit 1\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  hd->start_timer(60);
  HdRecorderOptions opt;
  opt.ffmpeg_lookup = [fake] { return std::optional<fs::path>(fake); };
  spawn_recorder(opt);
  ASSERT_TRUE(run_until("hd recorder: dropping unusable chunk", 1));
  // A dropped chunk is retried after the retry delay, not at once.
  run_for(1900ms);
  EXPECT_EQ(count_containing(*logs, "hd recorder: dropping unusable chunk"), 1u);
  hd->stop();
  run_for(200ms);
  EXPECT_TRUE(chunk_files().empty());
  auto conn = reader();
  EXPECT_EQ(*db::query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM video_chunks"), 0);
  EXPECT_EQ(*db::query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM frames"), 0);
  expect_no_children();
}

TEST_F(HdRecorderTest, AbortedTaskLetsFfmpegFinishTheFile) {
  start_env();
  hd->start_timer(60);
  spawn_recorder({});
  // Until frames reached ffmpeg: the second index row stands for ten of them.
  for (int i = 0; i < 100; ++i) {
    run_for(100ms);
    auto conn = reader();
    if (*db::query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM frames") >= 2) break;
  }
  task.abort();
  (void)rt->block_on(task.join());
  expect_no_children();  // the reaper closed ffmpeg's input and waited for it
  const auto files = chunk_files();
  ASSERT_EQ(files.size(), 1u);
  const auto p = ffprobe(files[0].path);
  EXPECT_GT(p.frames, 0);
  EXPECT_EQ(count_containing(*logs, "hd recording finalized"), 0u);
}

TEST_F(HdRecorderTest, NoControllerEndsAtOnce) {
  start_env();
  HdRecorderInputs in;
  in.monitor = screen::MonitorHandle::from_fallback(1, {"Scripted", 640, 360, 0, 0, true});
  in.device_name = "monitor_1";
  in.db = database;
  EXPECT_TRUE(rt->block_on(hd_recorder_loop(std::move(in), {})).has_value());
  EXPECT_EQ(count_containing(*logs, "hd recorder ready"), 0u);
}

TEST_F(HdRecorderTest, ChunkRowFailureRemovesTheFileFfmpegMade) {
  start_env();
  // Writes the output at once and then reads its input until it closes.
  const fs::path fake = dir / "fake-ffmpeg";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\nfor last; do :; done\necho junk > \"$last\"\ncat > /dev/null\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  ASSERT_TRUE(rt->block_on(database->close()));  // every write now fails
  hd->start_timer(60);
  HdRecorderOptions opt;
  opt.ffmpeg_lookup = [fake] { return std::optional<fs::path>(fake); };
  spawn_recorder(opt);
  ASSERT_TRUE(wait_logs("hd recorder: chunk on monitor 1 ended with error: insert hd video_chunk", 1, 10s));
  EXPECT_TRUE(chunk_files().empty());
  EXPECT_EQ(count_containing(*logs, "hd recording started"), 0u);
  expect_no_children();
}

TEST_F(HdRecorderTest, ChunkWithoutFramesIsDropped) {
  start_env();
  sck_capture::set_platform(std::make_shared<sck_capture::ScriptedPlatform>(
      nlohmann::json{{"content",
                      {{"displays", {{{"id", 1}, {"frame", {0, 0, 640, 360}}, {"width", 640}, {"height", 360}}}},
                       {"windows", nlohmann::json::array()}}},
                     {"windows", nlohmann::json::array()},
                     {"stream", {{"frames", 0}}}},
      dir));
  hd->start_timer(60);
  HdRecorderOptions opt;
  opt.max_chunk = 1s;
  spawn_recorder(opt);
  ASSERT_TRUE(run_until("hd recorder: dropping unusable chunk", 1, 3s));
  EXPECT_EQ(count_containing(*logs, "no frames written"), 1u);
  EXPECT_EQ(count_containing(*logs, "(0 frames @ 10fps, write_failed=false)"), 1u);
  hd->stop();
  run_for(200ms);
  EXPECT_TRUE(chunk_files().empty());
  auto conn = reader();
  EXPECT_EQ(*db::query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM video_chunks"), 0);
  expect_no_children();
}
