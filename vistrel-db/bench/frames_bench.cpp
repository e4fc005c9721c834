// Frame writes through the write queue against the same rows written straight on one
// connection: N frames of 300 OCR words and a 400-node accessibility tree, FTS triggers on.
#include "frames_bench.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace db = vistrel::db;
namespace rt = vistrel::runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kProducers = 4;
constexpr int kLanesPerProducer = 16;  // frames each producer keeps in flight
constexpr int kWords = 300;
constexpr int kNodes = 400;
constexpr int kVariants = 8;

struct FrameTexts {
  std::string ocr_text;
  std::string ocr_json;
  std::string tree_json;
};

std::vector<FrameTexts> make_variants() {
  std::vector<FrameTexts> out;
  for (int v = 0; v < kVariants; ++v) {
    FrameTexts t;
    t.ocr_json = "[";
    for (int w = 0; w < kWords; ++w) {
      std::string word = fmt::format("word{}x{}", v, w);
      t.ocr_text += (w ? " " : "") + word;
      t.ocr_json += fmt::format(
          R"({}{{"level":"0","page_num":"0","block_num":"0","par_num":"0","line_num":"0","word_num":"{}","left":"{:.4f}","top":"{:.4f}","width":"0.0400","height":"0.0150","conf":"0.93","text":"{}"}})",
          w ? "," : "", w % 12 + 1, (w % 20) * 0.045, (w / 20) * 0.06, word);
    }
    t.ocr_json += "]";
    t.tree_json = "[";
    for (int n = 0; n < kNodes; ++n) {
      t.tree_json += fmt::format(
          R"({}{{"role":"{}","text":"{}","depth":{},"bounds":{{"left":0.1,"top":{:.4f},"width":0.5,"height":0.02}},"on_screen":true{}}})",
          n ? "," : "", n % 3 == 0 ? "AXGroup" : "AXStaticText", n % 3 == 0 ? "" : fmt::format("node {} {}", v, n),
          n == 0 ? 0 : 1 + n % 4, (n % 40) * 0.024, n % 7 == 0 ? R"(,"class_name":"AXButton","is_enabled":true)" : "");
    }
    t.tree_json += "]";
    out.push_back(std::move(t));
  }
  return out;
}

db::InsertSnapshotFrame frame_op(const FrameTexts& t, int i) {
  db::InsertSnapshotFrame f;
  f.device_name = "monitor_1";
  f.snapshot_path = fmt::format("/bench/snapshots/{}.jpg", i);
  f.app_name = "Bench";
  f.window_name = "Window";
  f.capture_trigger = "visual_change";
  f.text_source = "ocr";
  f.accessibility_tree_json = t.tree_json;
  f.ocr_text = t.ocr_text;
  f.ocr_text_json = t.ocr_json;
  f.ocr_engine = "AppleNative";
  f.full_text = t.ocr_text;
  f.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  f.focused = true;
  return f;
}

db::InsertFrameElements elements_op(const FrameTexts& t, std::int64_t frame_id) {
  return db::InsertFrameElements{t.ocr_json, t.tree_json, frame_id};
}

struct LaneStats {
  std::vector<double> latencies_us;
  int failures = 0;
};

boost::asio::awaitable<void> lane(std::shared_ptr<db::DatabaseManager> m, const std::vector<FrameTexts>* variants,
                                  std::atomic<int>* next, int total, LaneStats* stats) {
  for (;;) {
    int i = next->fetch_add(1);
    if (i >= total) break;
    const auto& t = (*variants)[static_cast<std::size_t>(i % kVariants)];
    auto t0 = Clock::now();
    auto submit = m->submit(frame_op(t, i));
    auto id = co_await std::move(submit);
    stats->latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!id) {
      ++stats->failures;
      continue;
    }
    auto t1 = Clock::now();
    auto submit_elements = m->submit(elements_op(t, id->id));
    auto done = co_await std::move(submit_elements);
    stats->latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
    if (!done) ++stats->failures;
  }
}

struct QueueResult {
  double frames_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;
};

boost::asio::awaitable<db::DbResult<QueueResult>> run_queue(std::string path, int frames,
                                                            const std::vector<FrameTexts>* variants) {
  // The start-up integrity check would read the whole growing file beside the writer, which
  // the raw side does not do; it is left out of the measurement.
  db::DbConfig cfg = db::db_config_for_tier("high");
  cfg.integrity_check_delay = std::chrono::hours(24);
  auto open = db::DatabaseManager::open(path, cfg);
  VISTREL_CO_TRY(auto opened, co_await std::move(open));
  auto m = opened;
  std::atomic<int> next{0};
  std::vector<LaneStats> stats(kProducers * kLanesPerProducer);
  std::vector<rt::JoinHandle<void>> lanes;
  auto start = Clock::now();
  for (std::size_t l = 0; l < stats.size(); ++l) {
    lanes.push_back(rt::spawn(fmt::format("frames-bench-{}", l), lane(m, variants, &next, frames, &stats[l])));
  }
  for (auto& h : lanes) (void)co_await h.join();
  QueueResult out;
  out.frames_per_s = frames / std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& s : stats) {
    all.insert(all.end(), s.latencies_us.begin(), s.latencies_us.end());
    out.failures += s.failures;
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    out.p50_us = all[all.size() / 2];
    out.p99_us = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  }
  VISTREL_CO_TRY_VOID(co_await m->close());
  co_return out;
}

// The same operations straight on one connection, 500 to a transaction, no queue and no
// savepoints.
db::DbResult<double> run_raw(const std::string& path, int frames, const std::vector<FrameTexts>& variants) {
  VISTREL_TRY_VOID(db::bootstrap_db_file(path));
  db::OpenOptions o;
  o.pragmas = db::ConnectionPragmas{};
  VISTREL_TRY(auto c, db::Connection::open(path, o));
  VISTREL_TRY_VOID(db::run_migrations(c, db::embedded_migrations()));
  auto start = Clock::now();
  int in_tx = 0;
  for (int i = 0; i < frames; ++i) {
    if (in_tx == 0) {
      VISTREL_TRY_VOID(c.execute_batch("BEGIN IMMEDIATE"));
    }
    const auto& t = variants[static_cast<std::size_t>(i % kVariants)];
    VISTREL_TRY(auto id, db::execute_write_op(c, frame_op(t, i)));
    VISTREL_TRY_VOID(db::execute_write_op(c, elements_op(t, id.id)));
    in_tx += 2;
    if (in_tx >= 500 || i + 1 == frames) {
      VISTREL_TRY_VOID(c.execute_batch("COMMIT"));
      in_tx = 0;
    }
  }
  return frames / std::chrono::duration<double>(Clock::now() - start).count();
}

db::DbResult<std::string> row_counts(const std::string& path) {
  VISTREL_TRY(auto c, db::Connection::open(path));
  std::string out;
  for (const char* q :
       {"SELECT count(*) FROM frames", "SELECT count(*) FROM ocr_text",
        "SELECT count(*) FROM elements WHERE source = 'ocr'",
        "SELECT count(*) FROM elements WHERE source = 'accessibility'", "SELECT count(*) FROM elements_fts"}) {
    VISTREL_TRY(auto n, db::query_one<std::int64_t>(c, q));
    out += fmt::format("{} ", n);
  }
  return out;
}

void remove_db(const std::string& path) {
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

}  // namespace

int run_frames_bench(int frames, const std::string& folder, bool keep) {
  std::filesystem::create_directories(folder);
  const std::string queue_path = (std::filesystem::path(folder) / "queue.sqlite").string();
  const std::string raw_path = (std::filesystem::path(folder) / "raw.sqlite").string();
  remove_db(queue_path);
  remove_db(raw_path);
  const auto variants = make_variants();

  auto runtime = rt::Runtime::create();
  if (!runtime) {
    fmt::print(stderr, "runtime: {}\n", runtime.error().to_string());
    return 1;
  }
  auto q = (*runtime)->block_on(run_queue(queue_path, frames, &variants));
  if (!q || !*q) {
    fmt::print(stderr, "write queue run failed: {}\n", q ? (*q).error().to_string() : q.error().to_string());
    return 1;
  }
  auto raw = run_raw(raw_path, frames, variants);
  if (!raw) {
    fmt::print(stderr, "raw run failed: {}\n", raw.error().to_string());
    return 1;
  }
  auto qc = row_counts(queue_path);
  auto rc = row_counts(raw_path);
  if (!qc || !rc) {
    fmt::print(stderr, "row count failed\n");
    return 1;
  }
  const auto& r = **q;
  fmt::print("folder: {}\n", folder);
  fmt::print("frames: {} ({} words, {} nodes each; {} producers x {} in flight)\n", frames, kWords, kNodes, kProducers,
             kLanesPerProducer);
  fmt::print("row counts (frames ocr_text ocr-elements ax-elements fts): queue {}/ raw {}\n", *qc, *rc);
  fmt::print("write-queue: {:.1f} frames/s, submit-to-reply p50 {:.0f} us, p99 {:.0f} us, failures {}\n",
             r.frames_per_s, r.p50_us, r.p99_us, r.failures);
  fmt::print("raw 500-op transactions: {:.1f} frames/s\n", *raw);
  fmt::print("frame write-queue/raw throughput ratio: {:.2f}\n", r.frames_per_s / *raw);
  if (!keep) {
    remove_db(queue_path);
    remove_db(raw_path);
  }
  return (r.failures == 0 && *qc == *rc) ? 0 : 1;
}
