// compaction_bench [--frames N] [--devices D] [--size WxH] [--rounds R] [--no-throttle] [--dir DIR]
// Screen-like JPEG snapshots (text lines, a moving cursor, a window change every 20 frames),
// N in all shared by D devices, stored through the write queue and compacted by the worker's pass.
//   compaction ours/raw: raw ÷ ours, where ours is a pass without the feed pauses and raw the
//     same nice'd ffmpeg commands fed the same JPEGs from a file, the best of R rounds each
//     (expected >= 0.8);
//   compaction frames/s: a pass with the shipped pauses (expected >= 2: two displays at a frame a
//     second); left out with --no-throttle;
//   compaction size ratio: JPEG bytes deleted ÷ chunk bytes (expected >= 5);
// and 20 random offsets extracted from the chunks against their source JPEGs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/core/video/quality.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/engine/snapshot_compaction/worker.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace sc = vistrel::engine::snapshot_compaction;
namespace vu = vistrel::engine::video_utils;
using namespace vistrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBatch = 100;  // the worker's batch at nominal temperature

struct Options {
  int frames = 600;
  int devices = 2;
  std::uint32_t width = 1920, height = 1080;
  bool throttle = true;
  int rounds = 2;
  fs::path dir;
};

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void fill(vu::RgbaImage& img, int x0, int y0, int w, int h, std::array<std::uint8_t, 3> c) {
  const int x1 = std::min<int>(x0 + w, int(img.width)), y1 = std::min<int>(y0 + h, int(img.height));
  for (int y = std::max(y0, 0); y < y1; ++y)
    for (int x = std::max(x0, 0); x < x1; ++x) {
      auto* p = &img.pixels[(std::size_t(y) * img.width + std::size_t(x)) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
}

// Frame `i` of device `d`: a desktop, one window (moved and refilled every 20 frames) whose
// text grows by a line a frame, and a cursor that moves every frame.
vu::RgbaImage screen(int d, int i, std::uint32_t w, std::uint32_t h) {
  vu::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
  const int window = i / 20;
  std::mt19937 rng(static_cast<unsigned>(d * 7919 + window * 104729));
  fill(img, 0, 0, int(w), int(h), {static_cast<std::uint8_t>(40 + 30 * d), 70, static_cast<std::uint8_t>(110)});
  const int wx = int(rng() % (w / 4)), wy = int(rng() % (h / 4));
  const int ww = int(w / 2 + rng() % (w / 4)), wh = int(h / 2 + rng() % (h / 4));
  fill(img, wx, wy, ww, wh, {250, 250, 248});
  fill(img, wx, wy, ww, 28, {static_cast<std::uint8_t>(rng() % 200), 90, 160});
  const int lines = std::min(5 + i % 20 * 2, (wh - 40) / 18);
  for (int l = 0; l < lines; ++l) {
    std::mt19937 line_rng(static_cast<unsigned>(window * 1000 + l));
    int x = wx + 12;
    const int y = wy + 40 + l * 18;
    while (x < wx + ww - 60) {
      const int word = 4 + int(line_rng() % 9);
      for (int c = 0; c < word; ++c, x += 8)
        fill(img, x, y + int(line_rng() % 3), 6, 10 - int(line_rng() % 4), {20, 20, 30});
      x += 8;
      if (line_rng() % 11 == 0) break;
    }
  }
  const int cx = 100 + (i * 37) % int(w - 200), cy = 100 + (i * 23) % int(h - 200);
  for (int r = 0; r < 18; ++r) fill(img, cx, cy + r, r * 2 / 3 + 1, 1, {0, 0, 0});
  return img;
}

std::string jpeg_of(int d, int i, const Options& o) {
  return *vu::encode_jpeg(screen(d, i, o.width, o.height), int(core::video::video_quality_jpeg("balanced")));
}

std::string device_name(int d) { return fmt::format("monitor_{}", d + 1); }

struct Stored {
  std::vector<std::vector<sc::SnapshotEntry>> per_device;  // oldest first
  std::uint64_t jpeg_bytes = 0;
};

// The snapshots of every device under `root`/data, their frames inserted through the queue.
Stored store_frames(runtime::Runtime& rt, db::DatabaseManager& database, const fs::path& root, const Options& o) {
  Stored s;
  const db::UtcTime first(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h);
  const int per = o.frames / o.devices;
  for (int d = 0; d < o.devices; ++d) {
    const fs::path folder = root / "data" / device_name(d);
    fs::create_directories(folder);
    std::vector<sc::SnapshotEntry> list;
    for (int i = 0; i < per; ++i) {
      const fs::path p = folder / fmt::format("{:05}.jpg", i);
      const std::string bytes = jpeg_of(d, i, o);
      std::ofstream(p, std::ios::binary) << bytes;
      s.jpeg_bytes += bytes.size();
      db::InsertSnapshotFrame f;
      f.device_name = device_name(d);
      f.snapshot_path = p.string();
      f.timestamp = first + std::chrono::seconds(i);
      db::WriteOp op{std::move(f)};
      auto id = rt.block_on(database.submit(std::move(op)));
      if (!id || !*id) {
        fmt::print(stderr, "insert failed\n");
        std::exit(1);
      }
      list.push_back({p.string(), (*id)->id, db::format_db_timestamp(f.timestamp)});
    }
    s.per_device.push_back(std::move(list));
  }
  return s;
}

// The worker's batches as files of concatenated JPEGs, made before the pass deletes them.
struct RawInput {
  fs::path input;
  double fps = 0;
};
std::vector<RawInput> raw_inputs(const Stored& s, const fs::path& work) {
  fs::create_directories(work);
  std::vector<RawInput> out;
  for (const auto& list : s.per_device) {
    for (std::size_t at = 0; at < list.size(); at += kBatch) {
      std::vector<sc::SnapshotEntry> batch(list.begin() + long(at),
                                           list.begin() + long(std::min(list.size(), at + kBatch)));
      const fs::path input = work / fmt::format("in_{}.mjpeg", out.size());
      {
        std::ofstream f(input, std::ios::binary);
        for (const auto& e : batch) f << std::ifstream(e.snapshot_path, std::ios::binary).rdbuf();
      }
      out.push_back({input, sc::batch_frame_rate(batch, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                            std::chrono::system_clock::now()))});
    }
  }
  return out;
}

// The same encoder commands as the worker's batches, each fed its JPEGs from one file.
double raw_seconds(const std::vector<RawInput>& inputs, const fs::path& work, const std::string& ffmpeg) {
  double total = 0;
  int n = 0;
  for (const auto& in : inputs) {
    const fs::path output = work / fmt::format("out_{}.mp4", n++);
    fs::remove(output);
    core::Command cmd("nice");
    cmd.args(sc::encoder_arguments(ffmpeg, in.fps, core::video::video_quality_crf("balanced"), output.string()));
    const int in_fd = ::open(in.input.c_str(), O_RDONLY | O_CLOEXEC);
    cmd.stdin_to(core::Stdio::fd(in_fd));
    const auto t0 = Clock::now();
    auto r = core::run(cmd);
    total += secs(Clock::now() - t0);
    ::close(in_fd);
    if (!r || !r->status.success()) {
      fmt::print(stderr, "raw ffmpeg failed: {}\n", r ? r->stderr_data : r.error().to_string());
      std::exit(1);
    }
  }
  return total;
}

struct Pass {
  double seconds = 0;
  std::size_t found = 0;
};

Pass run_pass(runtime::Runtime& rt, std::shared_ptr<db::DatabaseManager> database, bool throttled) {
  sc::WorkerConfig cfg;
  cfg.db = database;
  cfg.video_quality = "balanced";
  if (!throttled) cfg.batch = {.feed_pause = 0ms, .group_pause = 0ms};
  sc::CompactionWorker worker(std::move(cfg));
  const auto t0 = Clock::now();
  auto found = rt.block_on(worker.compact_cycle(kBatch));
  Pass p{secs(Clock::now() - t0), 0};
  if (!found || !*found) {
    fmt::print(stderr, "compaction pass failed\n");
    std::exit(1);
  }
  p.found = **found;
  return p;
}

std::vector<std::vector<std::string>> rows(const fs::path& db_path, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db_path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
  std::vector<std::vector<std::string>> out;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      auto t = sqlite3_column_text(st, c);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

double mean_abs_diff(const vu::RgbaImage& a, const vu::RgbaImage& b) {
  if (a.width != b.width || a.height != b.height) return 255;
  double sum = 0;
  for (std::size_t p = 0; p < a.pixels.size(); ++p)
    if (p % 4 != 3) sum += std::abs(int(a.pixels[p]) - int(b.pixels[p]));
  return sum / double(a.pixels.size() / 4 * 3);
}

struct Compacted {
  std::uint64_t chunk_bytes = 0;
  std::uint64_t jpegs_left = 0;
  int matched = 0, checked = 0;
  double worst = 0;
};

// Chunk sizes, JPEGs left behind, and 20 random frames served from their chunk.
Compacted look(runtime::Runtime& rt, const fs::path& root, const Stored& s, const Options& o) {
  Compacted c;
  for (const auto& r : rows(root / "db.sqlite", "SELECT file_path FROM video_chunks")) {
    std::error_code ec;
    c.chunk_bytes += fs::file_size(r[0], ec);
  }
  for (const auto& list : s.per_device)
    for (const auto& e : list) c.jpegs_left += fs::exists(e.snapshot_path);
  auto frames = rows(root / "db.sqlite",
                     "SELECT f.device_name, f.id, f.offset_index, v.file_path FROM frames f JOIN video_chunks v ON "
                     "v.id = f.video_chunk_id ORDER BY f.id");
  std::mt19937 rng(20260517);
  vu::set_frame_folder_data_dir(root);
  for (int k = 0; k < 20 && !frames.empty(); ++k) {
    const auto& f = frames[rng() % frames.size()];
    const int d = std::stoi(f[0].substr(std::string("monitor_").size())) - 1;
    const std::int64_t id = std::stoll(f[1]);
    int index = -1;
    for (std::size_t i = 0; i < s.per_device[std::size_t(d)].size(); ++i)
      if (s.per_device[std::size_t(d)][i].frame_id == id) index = int(i);
    auto served = rt.block_on(vu::extract_chunk_frame(f[3], "2", std::stoll(f[2])));
    ++c.checked;
    if (!served || !*served) continue;
    std::ifstream in(**served, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto got = vu::decode_image(bytes);
    auto want = vu::decode_image(jpeg_of(d, index, o));
    if (!got || !want) continue;
    // The neighbours tell a right frame from a shifted one.
    const double diff = mean_abs_diff(*got, *want);
    double nearest_other = 255;
    for (int n : {index - 1, index + 1}) {
      if (n < 0 || n >= int(s.per_device[std::size_t(d)].size())) continue;
      auto other = vu::decode_image(jpeg_of(d, n, o));
      if (other) nearest_other = std::min(nearest_other, mean_abs_diff(*got, *other));
    }
    c.worst = std::max(c.worst, diff);
    if (diff <= 6.0 && diff < nearest_other) ++c.matched;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) {
      o.frames = std::stoi(argv[++i]);
    } else if (a == "--devices" && i + 1 < argc) {
      o.devices = std::stoi(argv[++i]);
    } else if (a == "--size" && i + 1 < argc) {
      const std::string v = argv[++i];
      const auto x = v.find('x');
      if (x == std::string::npos) return 2;
      o.width = std::uint32_t(std::stoul(v.substr(0, x)));
      o.height = std::uint32_t(std::stoul(v.substr(x + 1)));
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--no-throttle") {
      o.throttle = false;
    } else if (a == "--dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else {
      fmt::print(
          stderr,
          "usage: compaction_bench [--frames N] [--devices D] [--size WxH] [--rounds R] [--no-throttle] [--dir DIR]\n");
      return 2;
    }
  }
  if (o.devices < 1 || o.frames < o.devices) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) {
    fmt::print(stderr, "ffmpeg not found\n");
    return 1;
  }
  const fs::path base =
      o.dir.empty() ? fs::temp_directory_path() / fmt::format("compaction_bench_{}", ::getpid()) : o.dir;
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  fmt::print("{} frames of {}x{} over {} devices\n", o.frames / o.devices * o.devices, o.width, o.height, o.devices);

  // One folder per run, each with the same frames.
  auto fresh = [&](const std::string& name) {
    const fs::path root = base / name;
    fs::remove_all(root);
    fs::create_directories(root);
    auto database = *rt->block_on(db::DatabaseManager::open((root / "db.sqlite").string()));
    auto stored = store_frames(*rt, **database, root, o);
    return std::make_tuple(root, *database, std::move(stored));
  };

  {
    // Raw and ours alternate, raw first and last, each ours on fresh copies of the same frames;
    // the best of each is compared, so that a burst of load on a shared machine hits neither.
    auto [root, database, stored] = fresh("unthrottled_1");
    const fs::path work = base / "raw";
    const auto inputs = raw_inputs(stored, work);
    std::vector<double> raws, ourss;
    std::size_t found = 0;
    for (int r = 0; r < o.rounds; ++r) {
      raws.push_back(raw_seconds(inputs, work, ffmpeg->string()));
      if (r == 0) {
        const Pass p = run_pass(*rt, database, false);
        ourss.push_back(p.seconds);
        found = p.found;
        (void)rt->block_on(database->close());
      } else {
        auto [again_root, again, again_stored] = fresh(fmt::format("unthrottled_{}", r + 1));
        ourss.push_back(run_pass(*rt, again, false).seconds);
        (void)rt->block_on(again->close());
        fs::remove_all(again_root);
      }
    }
    raws.push_back(raw_seconds(inputs, work, ffmpeg->string()));
    fs::remove_all(work);
    const double raw = *std::min_element(raws.begin(), raws.end());
    const double ours = *std::min_element(ourss.begin(), ourss.end());
    const auto seen = look(*rt, root, stored, o);
    fmt::print("ours {:.2f} s, raw {:.2f} s, {} frames found\n", fmt::join(ourss, " "), fmt::join(raws, " "), found);
    fmt::print("compaction ours/raw: {:.2f}\n", raw / ours);
    fmt::print("jpegs {:.1f} MB, chunks {:.2f} MB, jpegs left {}\n", double(stored.jpeg_bytes) / 1048576.0,
               double(seen.chunk_bytes) / 1048576.0, seen.jpegs_left);
    const double ratio = seen.chunk_bytes ? double(stored.jpeg_bytes) / double(seen.chunk_bytes) : 0.0;
    fmt::print("compaction size ratio: {:.1f}\n", seen.jpegs_left ? 0.0 : ratio);
    fmt::print("offsets checked: {}/{} match their source (worst mean difference {:.2f})\n", seen.matched, seen.checked,
               seen.worst);
    std::fflush(stdout);
  }
  if (o.throttle) {
    auto [root, database, stored] = fresh("throttled");
    const Pass p = run_pass(*rt, database, true);
    (void)rt->block_on(database->close());
    fmt::print("shipped pauses: {:.2f} s for {} frames\n", p.seconds, p.found);
    fmt::print("compaction frames/s: {:.2f}\n", double(p.found) / p.seconds);
  }
  if (o.dir.empty()) fs::remove_all(base);
  return 0;
}
