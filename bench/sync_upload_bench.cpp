// sync_upload_bench [--frames 100000] [--backlog N] [--dir /dev/shm]
// A database of N frames with their OCR text, all uploaded but a backlog at the end (N/10, at
// most 10,000, by default). Prints:
//  - get_pending_chunks p50/p99 for ocr chunks of 10 as the service drains them (the first
//    packing, which stores the sync ids; target p99 < 5 ms);
//  - "provider ours/raw: X": a packed-again chunk (reads only) against the same SELECTs stepped
//    on a raw connection of the same file (target <= 1.5), the chunks asked for inside one task
//    as the service does; the same called from the main thread; an empty read-pool job, the
//    fixed cost of the trip to the pool's thread that the raw loop does not pay;
//  - the rows/s the service drains through the loopback fake cloud (target >= 500), and the time
//    a day's backlog at one frame a second (86,400 frames) takes at that rate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/sync_provider/pending_statements.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/sync/crypto.hpp"
#include "vistrel/sync/service.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"

#include "bench_db.hpp"
#include "bench_timing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vistrel;
using namespace std::chrono_literals;

using bench::die;
using bench::exec;
using bench::percentile;
using bench::run;

namespace {

using DbResultInt = db::DbResult<int>;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void seed(const std::string& path, std::int64_t frames, std::int64_t backlog) {
  auto c = db::Connection::open(path, {});
  if (!c) die(c.error().to_string());
  exec(*c, "BEGIN");
  const auto start = db::UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));
  const std::string stamp = "2026-06-01T00:00:00+00:00";
  for (std::int64_t i = 0; i < frames; ++i) {
    const bool synced = i < frames - backlog;
    auto r = c->execute(
        "INSERT INTO frames (timestamp, device_name, app_name, window_name, synced_at) VALUES (?1, 'monitor_1', "
        "'Editor', 'notes', ?2)",
        db::format_db_timestamp(start + std::chrono::seconds(i)),
        synced ? std::optional<std::string>(stamp) : std::nullopt);
    if (!r) die(r.error().to_string());
    const auto id = c->last_insert_rowid();
    r = c->execute(
        "INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine, window_name) VALUES (?1, ?2, '[]', "
        "'Editor', 'Tesseract', 'notes')",
        id, fmt::format("line {} of the quarterly report draft", i));
    if (!r) die(r.error().to_string());
  }
  exec(*c, "COMMIT");
  exec(*c, "ANALYZE");
}

// The provider's two reads of an ocr chunk, stepped on a raw connection.
void raw_chunk_reads(db::Connection& c) {
  auto frames = c.cached(engine::sync_provider::kPendingFramesSql);
  if (!frames) die(frames.error().to_string());
  frames->bind(1, std::int64_t{10});
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = frames->step();
    if (!row) die(row.error().to_string());
    if (!*row) break;
    ids.push_back(*frames->get<std::int64_t>(0));
    for (int i = 1; i < 8; ++i) (void)frames->column_value(i);
  }
  frames = {};
  auto ocr = c.cached(engine::sync_provider::kPendingOcrSql);
  if (!ocr) die(ocr.error().to_string());
  const auto list = db::ids_json(ids);
  ocr->bind(1, list);
  while (true) {
    auto row = ocr->step();
    if (!row) die(row.error().to_string());
    if (!*row) break;
    for (int i = 0; i < 7; ++i) (void)ocr->column_value(i);
  }
}

boost::asio::awaitable<void> install(std::shared_ptr<sync::SyncManager> m) {
  co_await m->install_keys(sync::sync_derive_subkeys(vault::Key32::random(), 1));
}

struct Drain {
  std::uint64_t blobs = 0;
  std::uint64_t cycles = 0;
};

// Cycles on request until a cycle uploads nothing.
boost::asio::awaitable<Drain> drain(sync::SyncServiceHandle handle, runtime::mpsc::Receiver<sync::SyncEvent>& events) {
  Drain d;
  for (;;) {
    if (!co_await handle.sync_now()) die("sync_now failed");
    std::uint64_t blobs = 0;
    for (;;) {
      auto e = co_await events.recv();
      if (!e) die("events closed");
      if (auto* f = std::get_if<sync::sync_event::CycleFailed>(&*e)) die("cycle failed: " + f->message);
      if (auto* c = std::get_if<sync::sync_event::CycleCompleted>(&*e)) {
        blobs = c->report.blobs_uploaded;
        break;
      }
    }
    ++d.cycles;
    d.blobs += blobs;
    if (blobs == 0) co_return d;
  }
}

boost::asio::awaitable<std::expected<sync::StartedSyncService, sync::SyncError>> start(
    std::shared_ptr<sync::SyncService> s) {
  co_return sync::sync_service_start(std::move(s));
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t frames = 100'000;
  std::int64_t backlog = -1;
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--frames") {
      frames = std::atoll(argv[i + 1]);
    } else if (a == "--backlog") {
      backlog = std::atoll(argv[i + 1]);
    } else if (a == "--dir") {
      base = argv[i + 1];
    } else {
      die("usage: sync_upload_bench [--frames N] [--backlog N] [--dir D]");
    }
  }
  if (backlog < 0) backlog = std::min<std::int64_t>(frames / 10, 10'000);
  backlog = std::clamp<std::int64_t>(backlog, 10, frames);
  const fs::path dir = base / fmt::format("sync-upload-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string path = (dir / "db.sqlite").string();

  runtime::RuntimeOptions ro;
  ro.worker_threads = 2;
  ro.blocking_threads = 4;
  auto rt = runtime::Runtime::create(std::move(ro));
  if (!rt) die(rt.error().to_string());
  auto db = run(**rt, db::DatabaseManager::open(path));  // migrates
  if (!db) die(db.error().to_string());
  fmt::print("seeding {} frames ({} not uploaded)...\n", frames, backlog);
  const auto seeded = Clock::now();
  seed(path, frames, backlog);
  fmt::print("seeded in {:.1f} s\n", std::chrono::duration<double>(Clock::now() - seeded).count());

  auto provider = std::make_shared<engine::sync_provider::EngineSyncProvider>("bench-machine", *db);
  auto get = [&](std::uint64_t limit) {
    auto r = run(**rt, provider->get_pending_chunks(sync::BlobType::ocr, limit));
    if (!r) die(r.error().to_string());
    return std::move(*r);
  };

  // Ours against raw on a packed-again chunk (the same ten rows each time), in rounds that
  // alternate the two; each figure is the median of its rounds (the raw loop alone varies twofold
  // from one stretch of a loaded machine to the next). Ours runs inside one task, as the
  // service's loop calls it. A call from the main thread (block_on each time) adds the runtime's
  // hand-offs to and from a thread outside it: printed apart.
  (void)get(10);
  auto raw = db::Connection::open(path, {});
  if (!raw) die(raw.error().to_string());
  constexpr int kRounds = 5;
  constexpr int kCalls = 400;
  for (int i = 0; i < 50; ++i) raw_chunk_reads(*raw);
  auto repacks = [&]() -> boost::asio::awaitable<std::vector<double>> {
    std::vector<double> t;
    t.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      const auto s = Clock::now();
      auto r = co_await provider->get_pending_chunks(sync::BlobType::ocr, 10);
      if (!r || r->empty()) die("the packed-again chunk is missing");
      t.push_back(ms(Clock::now() - s));
    }
    co_return t;
  };
  std::vector<double> raw_means, ours_means, again;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) raw_chunk_reads(*raw);
    raw_means.push_back(ms(Clock::now() - t0) / kCalls);
    auto t = run(**rt, repacks());
    double sum = 0;
    for (double v : t) sum += v;
    ours_means.push_back(sum / kCalls);
    again.insert(again.end(), t.begin(), t.end());
  }
  const double raw_ms = bench::median(raw_means);
  const double ours_ms = bench::median(ours_means);
  fmt::print("packed again: mean {:.3f} ms, p99 {:.3f} ms; raw SELECTs: {:.3f} ms (medians of {} rounds)\n", ours_ms,
             percentile(again, 0.99), raw_ms, kRounds);
  fmt::print("provider ours/raw: {:.2f}\n", raw_ms > 0 ? ours_ms / raw_ms : 0.0);
  double outside_ms = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto s = Clock::now();
    (void)get(10);
    outside_ms += ms(Clock::now() - s);
  }
  fmt::print("packed again from the main thread (block_on each call): mean {:.3f} ms\n", outside_ms / kCalls);
  // What one trip to the read pool costs by itself (the provider makes one per chunk read): two
  // thread wake-ups, to a pool thread and back; from the main thread two more.
  auto pool = (*db)->read_pool();
  auto empty_job = [pool]() -> boost::asio::awaitable<DbResultInt> {
    auto job = [](db::Connection&) -> db::DbResult<int> { return 0; };
    co_return co_await pool->with_connection(std::move(job));
  };
  auto empty_jobs = [&]() -> boost::asio::awaitable<double> {
    const auto s = Clock::now();
    for (int i = 0; i < kCalls; ++i) (void)co_await empty_job();
    co_return ms(Clock::now() - s) / kCalls;
  };
  const double in_task_hop = run(**rt, empty_jobs());
  double outside_hop = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto s = Clock::now();
    (void)run(**rt, empty_job());
    outside_hop += ms(Clock::now() - s);
  }
  fmt::print("an empty read-pool job: mean {:.3f} ms in a task, {:.3f} ms from the main thread\n", in_task_hop,
             outside_hop / kCalls);

  // The first packing, stamping each chunk as the service does, over a tenth of the backlog.
  std::vector<double> first;
  const std::int64_t chunks = std::max<std::int64_t>(1, backlog / 100);
  for (std::int64_t i = 0; i < chunks; ++i) {
    const auto s = Clock::now();
    auto c = get(10);
    first.push_back(ms(Clock::now() - s));
    if (c.empty()) break;
    auto m = run(**rt, provider->mark_synced(sync::BlobType::ocr, c.front(), "bench"));
    if (!m) die(m.error().to_string());
  }
  fmt::print("get_pending_chunks (first packing, {} chunks): p50 {:.3f} ms, p99 {:.3f} ms (target < 5)\n", first.size(),
             percentile(first, 0.5), percentile(first, 0.99));

  // The rest of the backlog through the service to the loopback fake.
  auto cloud = sync::testing::FakeCloud::start();
  auto config = sync::sync_config_new("bench-token", "bench-machine", "host", "linux");
  config.api_url = cloud->api_url();
  auto manager = sync::SyncManager::create(std::move(config));
  if (!manager) die(manager.error().to_string());
  run(**rt, install(*manager));
  auto service = std::make_shared<sync::SyncService>(
      *manager, sync::SyncServiceConfig{{sync::BlobType::ocr}, 3600, 10, false, false}, provider);
  auto started = run(**rt, start(service));
  if (!started) die(started.error().to_string());
  const auto unsynced = [&] {
    auto n = db::query_one<std::int64_t>(*raw, "SELECT COUNT(*) FROM frames WHERE synced_at IS NULL");
    if (!n) die(n.error().to_string());
    return *n;
  };
  const auto before = unsynced();
  const auto d0 = Clock::now();
  auto drained = run(**rt, drain(started->handle, started->events));
  const double secs = std::chrono::duration<double>(Clock::now() - d0).count();
  const auto rows = static_cast<double>(before - unsynced());
  const double rate = secs > 0 ? rows / secs : 0;
  fmt::print("drained {:.0f} rows in {} chunks and {} cycles, {:.1f} s: {:.0f} rows/s (target >= 500)\n", rows,
             drained.blobs, drained.cycles, secs, rate);
  fmt::print("a day's backlog at 1 frame/s (86400 frames): {:.0f} s\n", rate > 0 ? 86400 / rate : 0.0);
  (void)run(**rt, started->handle.stop());
  run(**rt, (*db)->close());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
