#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/engine/snapshot_compaction/batch.hpp"
#include "vistrel/engine/snapshot_compaction/worker.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/shell.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::snapshot_compaction {
namespace {

namespace fs = std::filesystem;
namespace vu = video_utils;
using namespace std::chrono_literals;

using vistrel::testing::run_text;

bool have_libx265() {
  static const bool yes = run_text("ffmpeg -hide_banner -encoders 2>/dev/null").find("libx265") != std::string::npos;
  return yes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Far-apart colours, so that a frame shifted by one offset cannot pass for its neighbour.
std::array<std::uint8_t, 3> colour_of(int i) {
  return {static_cast<std::uint8_t>((i * 67 + 30) % 256), static_cast<std::uint8_t>((i * 151 + 90) % 256),
          static_cast<std::uint8_t>((i * 29 + 200) % 256)};
}

std::string make_jpeg(int i, std::uint32_t w = 64, std::uint32_t h = 48) {
  vu::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
  auto c = colour_of(i);
  for (std::size_t p = 0; p < std::size_t{w} * h; ++p) {
    img.pixels[p * 4] = c[0];
    img.pixels[p * 4 + 1] = c[1];
    img.pixels[p * 4 + 2] = c[2];
  }
  return *vu::encode_jpeg(img, 92);
}

double mean_abs_diff(const vu::RgbaImage& a, const vu::RgbaImage& b) {
  if (a.width != b.width || a.height != b.height) return 255;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t p = 0; p < a.pixels.size(); ++p) {
    if (p % 4 == 3) continue;
    sum += std::abs(int(a.pixels[p]) - int(b.pixels[p]));
    ++n;
  }
  return sum / double(n);
}

class CompactionBatch : public ::testing::Test {
 protected:
  vistrel::testing::TempDir dir{"compaction"};
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  std::shared_ptr<db::DatabaseManager> database;
  fs::path snaps;
  std::optional<fs::path> real_ffmpeg;
  std::vector<std::string> sources;  // bytes written per frame index
  int file_counter = 0;

  void SetUp() override {
    if (!have_libx265()) GTEST_SKIP() << "ffmpeg -encoders lists no libx265";
    std::signal(SIGPIPE, SIG_IGN);  // as the engine does: a dead encoder is a failed write
    real_ffmpeg = core::ffmpeg::ffmpeg_path_cached();
    ASSERT_TRUE(real_ffmpeg);
    database = **rt->block_on(db::DatabaseManager::open((dir.path() / "db.sqlite").string()));
    snaps = dir.path() / "data" / "snapshots";
    fs::create_directories(snaps);
  }
  void TearDown() override {
    if (real_ffmpeg) core::ffmpeg::set_ffmpeg_path_cached(real_ffmpeg);
    if (database) (void)rt->block_on(database->close());
  }

  // n frames of `device`, one a second from 10:00:00, JPEG i in colour i.
  std::vector<SnapshotEntry> add_frames(int n, const std::string& device = "monitor_1",
                                        std::chrono::milliseconds step = 1000ms) {
    std::vector<SnapshotEntry> batch;
    const db::UtcTime first(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h);
    for (int i = 0; i < n; ++i) {
      const fs::path p = snaps / fmt::format("snap_{:05}.jpg", ++file_counter);
      std::string bytes = make_jpeg(int(sources.size()));
      std::ofstream(p, std::ios::binary) << bytes;
      sources.push_back(bytes);
      db::InsertSnapshotFrame f;
      f.device_name = device;
      f.snapshot_path = p.string();
      f.timestamp = first + step * i;
      db::WriteOp op{std::move(f)};
      auto id = rt->block_on(database->submit(std::move(op)));
      EXPECT_TRUE(id && *id) << "insert";
      batch.push_back({p.string(), (*id)->id, db::format_db_timestamp(first + step * i)});
    }
    return batch;
  }

  std::expected<BatchResult, CompactionError> compact(std::vector<SnapshotEntry> batch,
                                                      const std::string& device = "monitor_1",
                                                      BatchOptions options = {.feed_pause = 0ms, .group_pause = 0ms}) {
    auto r = rt->block_on(compact_batch(database, device, std::move(batch), "balanced", std::move(options)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open_v2((dir.path() / "db.sqlite").c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        auto t = sqlite3_column_text(st, c);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  void exec(const std::string& sql) {
    sqlite3* h = nullptr;
    sqlite3_open((dir.path() / "db.sqlite").c_str(), &h);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(h);
  }
  std::vector<fs::path> chunks() {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(dir.path() / "data"))
      if (e.path().extension() == ".mp4") out.push_back(e.path());
    return out;
  }

  // Every frame of the chunk, decoded in order, against the source JPEGs of `indices`.
  void expect_chunk_holds(const std::string& chunk, const std::vector<int>& indices) {
    const fs::path out = dir.path() / ("decoded_" + fs::path(chunk).stem().string());
    fs::create_directories(out);
    run_text(fmt::format("ffmpeg -v error -i '{}' -vsync passthrough '{}/%04d.png'", chunk, out.string()));
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(out)) n += e.path().extension() == ".png";
    ASSERT_EQ(n, indices.size());
    for (std::size_t k = 0; k < indices.size(); ++k) {
      auto got = vu::decode_image(read_file(out / fmt::format("{:04}.png", k + 1)));
      auto want = vu::decode_image(sources[indices[k]]);
      ASSERT_TRUE(got && want);
      EXPECT_LE(mean_abs_diff(*got, *want), 6.0) << "offset " << k << " should be source " << indices[k];
    }
  }

  void write_shim(const std::string& body) {
    const fs::path shim = dir.path() / "bin" / "ffmpeg";
    fs::create_directories(shim.parent_path());
    std::ofstream(shim) << "#!/bin/bash\n" << body << "\n";
    fs::permissions(shim, fs::perms::owner_all);
    core::ffmpeg::set_ffmpeg_path_cached(shim);
  }
};

TEST_F(CompactionBatch, FramesMoveIntoAVerifiedChunkAtTheirOffsets) {
  auto batch = add_frames(30);
  auto r = compact(batch);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->frames.size(), 30u);
  EXPECT_EQ(r->handled, 30u);
  EXPECT_TRUE(r->undecodable.empty());

  auto chunk_rows = rows("SELECT id, file_path, device_name, fps FROM video_chunks");
  ASSERT_EQ(chunk_rows.size(), 1u);
  const std::string path = chunk_rows[0][1];
  EXPECT_EQ(fs::path(path).parent_path(), snaps);
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("compact_monitor_1_"));
  EXPECT_EQ(chunk_rows[0][2], "monitor_1");
  EXPECT_NEAR(std::stod(chunk_rows[0][3]), 30.0 / 29.0, 1e-9);

  auto frame_rows = rows("SELECT id, video_chunk_id, offset_index, snapshot_path FROM frames ORDER BY id");
  ASSERT_EQ(frame_rows.size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(frame_rows[i][1], chunk_rows[0][0]);
    EXPECT_EQ(frame_rows[i][2], std::to_string(i));
    EXPECT_EQ(frame_rows[i][3], "NULL");
    EXPECT_FALSE(fs::exists(batch[i].snapshot_path));
    EXPECT_EQ(r->frames[i], (CompactedFrame{path, batch[i].frame_id, std::uint32_t(i), 30.0 / 29.0}));
  }
  std::vector<int> all(30);
  std::iota(all.begin(), all.end(), 0);
  expect_chunk_holds(path, all);
}

// Each row: what goes wrong in a batch of 12, and what the rows, JPEGs and chunk show after.
TEST_F(CompactionBatch, FaultsNeverMisPointAFrameNorLoseAJpeg) {
  enum class Fault { truncated, missing, size_change };
  struct Case {
    Fault fault;
    int at;
  };
  for (const Case& c :
       {Case{Fault::truncated, 5}, Case{Fault::missing, 3}, Case{Fault::size_change, 6}, Case{Fault::truncated, 0}}) {
    SCOPED_TRACE(::testing::Message() << "fault " << int(c.fault) << " at " << c.at);
    exec("DELETE FROM frames; DELETE FROM video_chunks;");
    for (auto& p : chunks()) fs::remove(p);
    sources.clear();
    auto batch = add_frames(12);
    const std::string& victim = batch[c.at].snapshot_path;
    if (c.fault == Fault::truncated) std::ofstream(victim, std::ios::binary) << sources[c.at].substr(0, 300);
    if (c.fault == Fault::missing) fs::remove(victim);
    if (c.fault == Fault::size_change) {
      for (int i = c.at; i < 12; ++i) std::ofstream(batch[i].snapshot_path, std::ios::binary) << make_jpeg(i, 80, 48);
    }
    auto r = compact(batch);
    ASSERT_TRUE(r) << r.error().to_string();

    std::vector<int> in_chunk;
    for (int i = 0; i < 12; ++i) {
      if (c.fault == Fault::size_change && i >= c.at) break;
      if (i != c.at || c.fault == Fault::size_change) in_chunk.push_back(i);
    }
    ASSERT_EQ(r->frames.size(), in_chunk.size());
    for (std::size_t k = 0; k < in_chunk.size(); ++k) {
      EXPECT_EQ(r->frames[k].frame_id, batch[in_chunk[k]].frame_id);
      EXPECT_EQ(r->frames[k].offset_index, k);  // no gap where a frame was left out
      EXPECT_FALSE(fs::exists(batch[in_chunk[k]].snapshot_path));
    }
    expect_chunk_holds(r->frames[0].file_path, in_chunk);

    auto victim_row =
        rows(fmt::format("SELECT snapshot_path, video_chunk_id FROM frames WHERE id = {}", batch[c.at].frame_id))[0];
    EXPECT_EQ(victim_row[1], "NULL");
    switch (c.fault) {
      case Fault::truncated:
        EXPECT_EQ(victim_row[0], victim);
        EXPECT_TRUE(fs::exists(victim));
        EXPECT_EQ(r->undecodable, std::vector<std::int64_t>{batch[c.at].frame_id});
        EXPECT_EQ(r->handled, 12u);
        break;
      case Fault::missing:
        EXPECT_EQ(victim_row[0], "NULL");
        EXPECT_TRUE(r->undecodable.empty());
        break;
      case Fault::size_change:
        EXPECT_EQ(r->handled, std::size_t(c.at));
        for (int i = c.at; i < 12; ++i) {
          EXPECT_TRUE(fs::exists(batch[i].snapshot_path));
          EXPECT_EQ(rows(fmt::format("SELECT snapshot_path FROM frames WHERE id = {}", batch[i].frame_id))[0][0],
                    batch[i].snapshot_path);
        }
        break;
    }
  }
}

TEST_F(CompactionBatch, NothingDecodableStartsNoEncoderAndClearsOnlyMissingFiles) {
  auto batch = add_frames(4);
  std::ofstream(batch[0].snapshot_path, std::ios::binary) << "not a jpeg";
  std::ofstream(batch[1].snapshot_path, std::ios::binary) << sources[1].substr(0, 200);
  fs::remove(batch[2].snapshot_path);
  fs::remove(batch[3].snapshot_path);
  write_shim("touch \"$(dirname \"$0\")/ran\"; exit 1");
  auto r = compact(batch);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->frames.empty());
  EXPECT_EQ(r->undecodable, (std::vector<std::int64_t>{batch[0].frame_id, batch[1].frame_id}));
  EXPECT_FALSE(fs::exists(dir.path() / "bin" / "ran"));
  auto paths = rows("SELECT snapshot_path FROM frames ORDER BY id");
  EXPECT_EQ(paths[0][0], batch[0].snapshot_path);
  EXPECT_EQ(paths[1][0], batch[1].snapshot_path);
  EXPECT_EQ(paths[2][0], "NULL");
  EXPECT_EQ(paths[3][0], "NULL");
  EXPECT_TRUE(fs::exists(batch[0].snapshot_path) && fs::exists(batch[1].snapshot_path));
  EXPECT_TRUE(rows("SELECT id FROM video_chunks").empty());
}

// Encoders that misbehave, and a database that refuses the re-pointing: every JPEG stays, no
// chunk row or file is left behind.
TEST_F(CompactionBatch, UnverifiedChunksAreDroppedAndKeepEveryJpeg) {
  struct Case {
    const char* name;
    std::string shim;  // empty: the real ffmpeg
    bool refuse_attach;
    std::string error;  // empty: success without frames
  };
  const std::string ff = real_ffmpeg->string();
  for (const Case& c : std::vector<Case>{
           {"exit 1 after a valid chunk", "\"" + ff + "\" \"$@\"; exit 1", false, "ffmpeg exited with exit status 1: "},
           {"drops a frame", "set -- \"${@:1:$(($#-1))}\" -frames:v 7 \"${@: -1}\"; exec \"" + ff + "\" \"$@\"", false,
            "chunk holds 7 of 8 frames"},
           {"writes nothing", "cat >/dev/null; exit 0", false, "ffmpeg did not produce output file"},
           {"empty output", "cat >/dev/null; : > \"${@: -1}\"", false, "ffmpeg produced empty MP4"},
           {"attach refused", "", true, ""},
       }) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM frames; DELETE FROM video_chunks; DROP TRIGGER IF EXISTS refuse;");
    sources.clear();
    if (c.shim.empty()) {
      core::ffmpeg::set_ffmpeg_path_cached(real_ffmpeg);
    } else {
      write_shim(c.shim);
    }
    if (c.refuse_attach) {
      exec("CREATE TRIGGER refuse BEFORE UPDATE OF video_chunk_id ON frames BEGIN SELECT RAISE(ABORT, 'no'); END;");
    }
    auto batch = add_frames(8);
    auto r =
        rt->block_on(compact_batch(database, "monitor_1", batch, "balanced", {.feed_pause = 0ms, .group_pause = 0ms}));
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      ASSERT_TRUE(*r) << r->error().to_string();
      EXPECT_TRUE((*r)->frames.empty());
    } else {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(r->error().message.starts_with(c.error)) << r->error().message;
    }
    EXPECT_TRUE(chunks().empty());
    EXPECT_TRUE(rows("SELECT id FROM video_chunks").empty());
    for (const auto& e : batch) EXPECT_TRUE(fs::exists(e.snapshot_path)) << e.snapshot_path;
    EXPECT_TRUE(rows("SELECT id FROM frames WHERE snapshot_path IS NULL OR video_chunk_id IS NOT NULL").empty());
  }
  exec("DROP TRIGGER IF EXISTS refuse;");
}

// Every offset of a chunk, the last included, served by frame extraction is its own source.
struct ExtractionCase {
  int n;
  std::chrono::milliseconds step;
  double fps;
};

// One test a rate, so the extractions (one ffmpeg run an offset) spread over the test jobs.
class CompactionExtraction : public CompactionBatch, public ::testing::WithParamInterface<ExtractionCase> {};

TEST_P(CompactionExtraction, ExtractionServesEveryOffsetAtItsFrameRate) {
  vu::set_frame_folder_data_dir(dir.path() / "data");
  const ExtractionCase& c = GetParam();
  auto batch = add_frames(c.n, "monitor_1", c.step);
  auto r = compact(batch);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->frames.size(), std::size_t(c.n));
  EXPECT_DOUBLE_EQ(r->frames[0].fps, c.fps);
  for (int k = 0; k < c.n; ++k) {
    auto jpeg = rt->block_on(vu::extract_chunk_frame(r->frames[0].file_path, "2", k));
    ASSERT_TRUE(jpeg && *jpeg) << "offset " << k << ": " << (jpeg && !*jpeg ? jpeg->error() : "");
    auto got = vu::decode_image(read_file(**jpeg));
    auto want = vu::decode_image(sources[k]);
    ASSERT_TRUE(got && want);
    EXPECT_LE(mean_abs_diff(*got, *want), 6.0) << "offset " << k;
  }
}

// 100 frames 6.061 s apart span 600 whole seconds: offsets up to 594 s into the chunk. A frame
// a second gives 20/19, a rate whose base rate ffprobe guesses as 20/1.
INSTANTIATE_TEST_SUITE_P(Rates, CompactionExtraction,
                         ::testing::Values(ExtractionCase{30, 34ms, 30.0}, ExtractionCase{7, 500ms, 7.0 / 3},
                                           ExtractionCase{20, 6316ms, 20.0 / 120},
                                           ExtractionCase{100, 6061ms, 100.0 / 600}, ExtractionCase{3, 50000ms, 0.1},
                                           ExtractionCase{20, 1000ms, 20.0 / 19}),
                         [](const ::testing::TestParamInfo<ExtractionCase>& info) {
                           return std::to_string(info.param.n) + "FramesEvery" +
                                  std::to_string(info.param.step.count()) + "ms";
                         });

// A pass over two devices with the real batches: one chunk per batch, every frame at its offset.
TEST_F(CompactionBatch, WorkerPassCompactsEachDeviceInBatches) {
  auto b = add_frames(230, "B", 2000ms);
  auto a = add_frames(20, "a", 2000ms);
  for (std::size_t size : {std::size_t{100}}) {
    WorkerConfig cfg;
    cfg.db = database;
    cfg.video_quality = "low";
    cfg.batch = {.feed_pause = 0ms, .group_pause = 0ms};
    CompactionWorker worker(std::move(cfg));
    auto found = rt->block_on(worker.compact_cycle(size));
    ASSERT_TRUE(found && *found) << (found && !*found ? found->error().to_string() : "");
    EXPECT_EQ(**found, 250u);
  }
  auto chunk_rows = rows(
      "SELECT v.device_name, count(f.id), min(f.offset_index), max(f.offset_index) FROM video_chunks v "
      "JOIN frames f ON f.video_chunk_id = v.id GROUP BY v.id ORDER BY v.id");
  const std::vector<std::vector<std::string>> want{
      {"B", "100", "0", "99"}, {"B", "100", "0", "99"}, {"B", "30", "0", "29"}, {"a", "20", "0", "19"}};
  EXPECT_EQ(chunk_rows, want);
  EXPECT_TRUE(rows("SELECT id FROM frames WHERE snapshot_path IS NOT NULL").empty());
  auto paths = rows("SELECT file_path FROM video_chunks ORDER BY id");
  ASSERT_EQ(paths.size(), 4u);
  std::vector<int> last(30);
  std::iota(last.begin(), last.end(), 200);
  expect_chunk_holds(paths[2][0], last);
  std::vector<int> of_a(20);
  std::iota(of_a.begin(), of_a.end(), 230);
  expect_chunk_holds(paths[3][0], of_a);
}

// The worker stopped while its batch encodes: no encoder, chunk row or partial MP4 is left.
TEST_F(CompactionBatch, WorkerStoppedMidBatchLeavesNothingBehind) {
  auto batch = add_frames(20);
  WorkerConfig cfg;
  cfg.db = database;
  cfg.video_quality = "balanced";
  cfg.batch = {.feed_pause = 100ms, .group_pause = 0ms};
  cfg.start_delay = 0s;
  cfg.min_age = 0s;
  runtime::CancellationToken stop = cfg.stop;
  auto worker = std::make_shared<CompactionWorker>(std::move(cfg));
  std::thread stopper([stop] {
    std::this_thread::sleep_for(500ms);
    stop.cancel();
  });
  auto run = [](std::shared_ptr<CompactionWorker> w) -> boost::asio::awaitable<void> { co_await w->run(); };
  EXPECT_TRUE(rt->block_on(run(worker)).has_value());
  stopper.join();
  EXPECT_TRUE(chunks().empty());
  EXPECT_TRUE(rows("SELECT id FROM video_chunks").empty());
  for (const auto& e : batch) EXPECT_TRUE(fs::exists(e.snapshot_path));
  EXPECT_TRUE(rows("SELECT id FROM frames WHERE snapshot_path IS NULL").empty());
}

// Under serious heat the schedule cuts a device's 230 frames into 50 x 4 + 30 and the hot frame
// cache learns each frame's chunk, offset and rate.
TEST_F(CompactionBatch, SeriousHeatBatchesOfFiftyAndTheHotCacheFollows) {
  auto b = add_frames(230, "B", 2000ms);
  auto a = add_frames(20, "a", 2000ms);
  const runtime::SystemTime noon(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h);
  auto cache = std::make_shared<HotFrameCache>(std::make_shared<runtime::VirtualClock>(runtime::Instant{} + 1h, noon));
  for (const auto& [device, list] : {std::pair{"B", &b}, std::pair{"a", &a}}) {
    for (const auto& e : *list) {
      vistrel::capture::PairedCaptureResult r;
      r.frame_id = e.frame_id;
      r.captured_at = db::parse_rfc3339(e.timestamp)->instant;
      r.snapshot_path = e.snapshot_path;
      cache->store_frame(device, r, CaptureTrigger::click_at(1, 2));
    }
  }
  ASSERT_EQ(cache->frame_count(), 250u);

  WorkerConfig cfg;
  cfg.db = database;
  cfg.video_quality = "balanced";
  cfg.power = [] { return PowerState{std::nullopt, true, false, ThermalState::Serious}; };
  cfg.hot_cache = cache;
  cfg.batch = {.feed_pause = 0ms, .group_pause = 0ms};
  cfg.start_delay = 0s;
  runtime::CancellationToken stop = cfg.stop;
  auto worker = std::make_shared<CompactionWorker>(std::move(cfg));
  auto body = [](std::shared_ptr<CompactionWorker> w) -> boost::asio::awaitable<void> { co_await w->run(); };
  auto handle = runtime::spawn(rt->handle(), "worker", body(worker));
  // One pass, then a 30 s wait: the frames are all in chunks long before it ends.
  for (int i = 0; i < 1200 && !rows("SELECT id FROM frames WHERE video_chunk_id IS NULL").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  stop.cancel();
  ASSERT_TRUE(rt->block_on(handle.join()).has_value());

  auto chunk_rows = rows(
      "SELECT v.device_name, count(f.id), min(f.offset_index), max(f.offset_index) FROM video_chunks v "
      "JOIN frames f ON f.video_chunk_id = v.id GROUP BY v.id ORDER BY v.id");
  const std::vector<std::vector<std::string>> want{{"B", "50", "0", "49"}, {"B", "50", "0", "49"},
                                                   {"B", "50", "0", "49"}, {"B", "50", "0", "49"},
                                                   {"B", "30", "0", "29"}, {"a", "20", "0", "19"}};
  EXPECT_EQ(chunk_rows, want);
  auto pointed = rows(
      "SELECT f.id, v.file_path, f.offset_index, v.fps FROM frames f JOIN video_chunks v ON v.id = f.video_chunk_id");
  ASSERT_EQ(pointed.size(), 250u);
  std::unordered_map<std::int64_t, std::vector<std::string>> by_id;
  for (auto& r : pointed) by_id[std::stoll(r[0])] = r;
  const auto today = db::parse_rfc3339(b.front().timestamp)->instant;
  std::size_t seen = 0;
  for (const auto& f : cache->frames_in_range(today - 1h, today + 12h)) {
    const auto& r = by_id.at(f.frame_id);
    EXPECT_EQ(*f.file_path, r[1]) << f.frame_id;
    EXPECT_EQ(f.offset_index, std::stoll(r[2])) << f.frame_id;
    EXPECT_NEAR(f.fps, std::stod(r[3]), 1e-9) << f.frame_id;
    ++seen;
  }
  EXPECT_EQ(seen, 250u);
  for (const auto& e : b) EXPECT_FALSE(fs::exists(e.snapshot_path));
  auto paths = rows("SELECT file_path FROM video_chunks ORDER BY id");
  ASSERT_EQ(paths.size(), 6u);
  std::vector<int> fourth(50), last(30);
  std::iota(fourth.begin(), fourth.end(), 150);
  std::iota(last.begin(), last.end(), 200);
  expect_chunk_holds(paths[3][0], fourth);
  expect_chunk_holds(paths[4][0], last);
}

// ffmpeg refuses an existing output without "-y": a taken name moves on to the next millisecond
// and the file that had it is left alone.
TEST_F(CompactionBatch, AnExistingChunkNameTakesTheNextMillisecond) {
  auto batch = add_frames(3);
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<fs::path> taken;
  for (std::int64_t ms = now_ms; ms < now_ms + 3000; ++ms) {
    taken.push_back(snaps / chunk_file_name("monitor_1", ms));
    std::ofstream(taken.back(), std::ios::binary) << "earlier chunk";
  }
  auto r = compact(batch);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->frames.size(), 3u);
  const fs::path chunk = r->frames[0].file_path;
  const std::string name = chunk.filename().string();
  ASSERT_TRUE(name.starts_with("compact_monitor_1_") && name.ends_with(".mp4")) << name;
  const auto ms = std::stoll(name.substr(18, name.size() - 18 - 4));
  EXPECT_GE(ms, now_ms + 3000) << "a name past the taken ones";
  for (const auto& p : taken) ASSERT_EQ(read_file(p), "earlier chunk") << p;
  expect_chunk_holds(chunk.string(), {0, 1, 2});
}

TEST_F(CompactionBatch, DeviceNameCannotLeaveTheSnapshotFolder) {
  auto batch = add_frames(3, "../x/y");
  auto r = compact(batch, "../x/y");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->frames.size(), 3u);
  const fs::path chunk = r->frames[0].file_path;
  EXPECT_EQ(chunk.parent_path(), snaps);
  EXPECT_TRUE(chunk.filename().string().starts_with("compact____x_y_")) << chunk;
  EXPECT_EQ(rows("SELECT device_name FROM video_chunks")[0][0], "../x/y");
}

TEST_F(CompactionBatch, StopMidBatchLeavesNoChildNoChunkAndEveryJpeg) {
  auto batch = add_frames(20);
  BatchOptions options{.feed_pause = 100ms, .group_pause = 0ms};
  runtime::CancellationToken stop = options.stop;
  std::thread stopper([stop] {
    std::this_thread::sleep_for(500ms);
    stop.cancel();
  });
  auto r = rt->block_on(compact_batch(database, "monitor_1", batch, "balanced", options));
  stopper.join();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, CompactionErrorKind::stopped);
  EXPECT_TRUE(chunks().empty());
  EXPECT_TRUE(rows("SELECT id FROM video_chunks").empty());
  for (const auto& e : batch) EXPECT_TRUE(fs::exists(e.snapshot_path));
  // No encoder of ours is left: nothing names the snapshot folder on its command line.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string cmdline = read_file(e.path() / "cmdline");
    if (cmdline.find(snaps.string()) != std::string::npos && cmdline.find("libx265") != std::string::npos)
      left.push_back(e.path().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace vistrel::engine::snapshot_compaction
