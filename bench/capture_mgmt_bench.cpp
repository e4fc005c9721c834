// capture_mgmt_bench [--messages 200000] [--frames 10000] [--runs 5] [--pushes 20000] [--dir /tmp]
// In one run:
//  - frame linker messages per second with 4096 events pending (the pairing state alone, and the
//    actor behind its channel with a no-op UPDATE); target >= 10,000/s;
//  - the hot frame cache's warm over 10000 seeded frames against timeline_range_query alone
//    (median of --runs, ratio expected <= 1.5);
//  - HotFrameCache::push_frame p50 and p99 (p50 expected <= 50 us).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/engine/vision/frame_linker_actor.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr std::uint64_t kPending = FRAME_LINKER_MAX_PENDING;

// Each round: a frame answering one pending event (a pair), then a new event (4096 stay pending).
double linker_state_rate(std::size_t messages) {
  FrameLinkerCounters counters;
  FrameLinkerState state(counters);
  const auto now = runtime::Instant{} + std::chrono::hours(1);
  for (std::uint64_t i = 1; i <= kPending; ++i) state.handle(FrameLinkerMessage::event_persisted(i, i), now);
  std::uint64_t oldest = 1, next = kPending + 1;
  const auto t0 = Clock::now();
  for (std::size_t m = 0; m < messages; m += 2) {
    state.handle(FrameLinkerMessage::frame_captured(static_cast<std::int64_t>(m), {oldest++}), now);
    state.handle(FrameLinkerMessage::event_persisted(next, static_cast<std::int64_t>(next)), now);
    ++next;
  }
  const double s = seconds_since(t0);
  if (state.pending_events() != kPending)
    std::fprintf(stderr, "unexpected pending count %zu\n", state.pending_events());
  return static_cast<double>(messages) / s;
}

boost::asio::awaitable<double> linker_actor_rate(std::size_t messages) {
  auto [tx, rx] = frame_linker_channel();
  LinkEventToFrame link = [](std::int64_t, std::int64_t) -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>{};
  };
  auto actor = runtime::spawn("frame-linker", frame_linker_task(link, std::move(rx), nullptr));
  for (std::uint64_t i = 1; i <= kPending; ++i) {
    auto msg = FrameLinkerMessage::event_persisted(i, static_cast<std::int64_t>(i));
    (void)co_await tx.send(std::move(msg));
  }
  std::uint64_t oldest = 1, next = kPending + 1;
  const auto t0 = Clock::now();
  for (std::size_t m = 0; m < messages; m += 2) {
    auto frame = FrameLinkerMessage::frame_captured(static_cast<std::int64_t>(m), {oldest++});
    (void)co_await tx.send(std::move(frame));
    auto ev = FrameLinkerMessage::event_persisted(next, static_cast<std::int64_t>(next));
    (void)co_await tx.send(std::move(ev));
    ++next;
  }
  { auto drop = std::move(tx); }  // the actor drains and ends
  (void)co_await actor.join();
  co_return static_cast<double>(messages) / seconds_since(t0);
}

boost::asio::awaitable<void> seed_frames(const db::DatabaseManager& database, std::size_t n) {
  auto tx = co_await db::ImmediateTx::begin(database);
  if (!tx) {
    std::fprintf(stderr, "seed: %s\n", tx.error().to_string().c_str());
    std::exit(1);
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto job = [n, now](db::Connection& c) -> db::DbResult<void> {
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < n; ++i) {
      db::InsertSnapshotFrame f;
      f.device_name = "monitor_1";
      f.snapshot_path = fmt::format("/data/2024-01-01/{}_m1.jpg", i);
      f.app_name = i % 3 ? "Editor" : "Browser";
      f.window_name = fmt::format("window {}", i % 17);
      std::string text;
      for (int w = 0; w < 60; ++w) text += fmt::format("word{} ", rng() % 5000);
      f.ocr_text = text;
      f.ocr_text_json = "[]";
      f.ocr_engine = "AppleNative";
      f.full_text = text;
      f.timestamp = now - std::chrono::hours(23) + std::chrono::milliseconds(static_cast<std::int64_t>(i) * 8000);
      f.focused = true;
      db::WriteOp op = std::move(f);
      if (auto r = db::execute_write_op(c, op); !r) return std::unexpected(std::move(r.error()));
    }
    return {};
  };
  auto r = co_await tx->run(std::move(job));
  if (!r) {
    std::fprintf(stderr, "seed: %s\n", r.error().to_string().c_str());
    std::exit(1);
  }
  (void)co_await std::move(*tx).commit();
}

struct WarmFigures {
  double query_s = 0, warm_s = 0;
  std::size_t query_frames = 0, cached = 0;
};

boost::asio::awaitable<WarmFigures> warm_vs_query(std::shared_ptr<db::DatabaseManager> database, int runs) {
  WarmFigures f;
  std::vector<double> q, w;
  for (int i = 0; i < runs; ++i) {
    const auto end = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const auto start = end - std::chrono::hours(24);
    auto t0 = Clock::now();
    auto chunk = co_await database->timeline_range_query(start, end);
    q.push_back(seconds_since(t0));
    if (chunk) f.query_frames = chunk->frames.size();

    HotFrameCache cache;
    t0 = Clock::now();
    co_await cache.warm_from_db(database);
    w.push_back(seconds_since(t0));
    f.cached = cache.frame_count();
  }
  f.query_s = median(q);
  f.warm_s = median(w);
  co_return f;
}

boost::asio::awaitable<std::pair<double, double>> push_frame_latency(std::size_t pushes) {
  HotFrameCache cache;
  auto sub = cache.subscribe_frames();  // a stream client listening, as with the server up
  std::string text;
  for (int i = 0; i < 80; ++i) text += "lorem ipsum ";
  const auto base = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<double> us;
  us.reserve(pushes);
  const auto trigger = CaptureTrigger::click_at(10, 10);
  for (std::size_t i = 0; i < pushes; ++i) {
    capture::PairedCaptureResult r;
    r.frame_id = static_cast<std::int64_t>(i + 1);
    r.captured_at = base + std::chrono::milliseconds(static_cast<std::int64_t>(i));
    r.text = text;
    r.app_name = "Editor";
    r.window_name = "notes.txt";
    r.snapshot_path = "/data/x.jpg";
    std::string device = "monitor_1";
    const auto t0 = Clock::now();
    co_await cache.push_frame(std::move(device), std::move(r), trigger);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (i % 1024 == 0) {
      while (sub.try_recv()) {
      }
    }
  }
  std::sort(us.begin(), us.end());
  co_return std::pair{us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t messages = 200000, frames = 10000, pushes = 20000;
  int runs = 5;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--messages")
      messages = std::stoul(v);
    else if (a == "--frames")
      frames = std::stoul(v);
    else if (a == "--runs")
      runs = std::stoi(v);
    else if (a == "--pushes")
      pushes = std::stoul(v);
    else if (a == "--dir")
      dir = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));

  const double state_rate = linker_state_rate(messages);
  const double actor_rate = *rt->block_on(linker_actor_rate(messages));
  fmt::print("linker: {} pending, state {:.0f} msg/s, actor {:.0f} msg/s (target >= 10000)\n", kPending, state_rate,
             actor_rate);

  const fs::path work = dir / fmt::format("capture-mgmt-bench-{}", std::random_device{}());
  fs::create_directories(work);
  auto database = **rt->block_on(db::DatabaseManager::open((work / "db.sqlite").string()));
  (void)rt->block_on(seed_frames(*database, frames));
  const auto warm = *rt->block_on(warm_vs_query(database, runs));
  fmt::print("warm: {} seeded, query {} frames in {:.1f} ms, warm {} frames in {:.1f} ms, ratio {:.2f} (<= 1.5)\n",
             frames, warm.query_frames, warm.query_s * 1e3, warm.cached, warm.warm_s * 1e3, warm.warm_s / warm.query_s);
  (void)rt->block_on(database->close());
  database.reset();

  const auto [p50, p99] = *rt->block_on(push_frame_latency(pushes));
  fmt::print("push_frame: {} pushes, p50 {:.2f} us, p99 {:.2f} us (p50 <= 50)\n", pushes, p50, p99);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
