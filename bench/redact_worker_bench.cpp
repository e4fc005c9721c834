// The text redaction worker against the bare SQL it stands on, in one process:
//  - pattern-only redaction of 100,000 pending transcriptions, against the same reads and
//    writes done raw (no redactor, no write queue);
//  - the write queue's p99 for a stream of inserts while the worker drains, against the same
//    stream alone;
//  - one idle pass over 1,000,000 rows that are all done.
// Last line: "text redaction rows/s: X".
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/redact/pipeline.hpp"
#include "vistrel/redact/text_worker.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#include "bench_db.hpp"
#include "bench_timing.hpp"

namespace fs = std::filesystem;
using namespace vistrel;

namespace {

constexpr int kRows = 100'000;

std::string seed_rows(int n, int first) {
  return fmt::format(
      "WITH RECURSIVE n(v) AS (SELECT {0} UNION ALL SELECT v + 1 FROM n WHERE v < {1}) "
      "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device) "
      "SELECT 1, v, '2024-05-01T10:00:00Z', 'we talked about the release, then key "
      "AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q and card 4111 1111 1111 1111 number ' || v, 'mic' FROM n",
      first, first + n - 1);
}

std::shared_ptr<db::DatabaseManager> open_fresh(runtime::Runtime& rt, const fs::path& path) {
  fs::remove(path);
  db::DbConfig cfg = db::db_config_for_tier("high");
  cfg.integrity_check_delay = std::chrono::hours(24);
  auto opened = bench::run(rt, db::DatabaseManager::open(path.string(), cfg));
  if (!opened) bench::die(opened.error().to_string());
  return *opened;
}

db::Connection raw_conn(const fs::path& path) {
  auto c = db::Connection::open(path.string(), db::OpenOptions{});
  if (!c) bench::die(c.error().to_string());
  return std::move(*c);
}

// The same reads and writes, bare: 32 rows read, 32 updates in one transaction, until none is left.
double raw_rows_per_sec(const fs::path& path) {
  auto c = raw_conn(path);
  std::int64_t done = 0;
  const double secs = bench::seconds([&] {
    for (;;) {
      auto sel = c.prepare(
          "SELECT id, transcription FROM audio_transcriptions WHERE transcription IS NOT NULL AND transcription != '' "
          "AND redacted_at IS NULL ORDER BY id DESC LIMIT 32");
      if (!sel) bench::die(sel.error().to_string());
      std::vector<std::pair<std::int64_t, std::string>> rows;
      while (*sel->step()) rows.emplace_back(*sel->get<std::int64_t>(0), *sel->get<std::string>(1));
      if (rows.empty()) break;
      bench::exec(c, "BEGIN IMMEDIATE");
      for (auto& [id, text] : rows) {
        auto up = c.cached(
            "UPDATE audio_transcriptions SET transcription = ?1, redacted_at = CAST(strftime('%s', 'now') AS INTEGER) "
            "WHERE id = ?2 AND redacted_at IS NULL AND transcription IS ?3");
        up->bind_text(1, text).bind_int64(2, id).bind_text(3, text);
        if (auto r = up->execute(); !r) bench::die(r.error().to_string());
      }
      bench::exec(c, "COMMIT");
      done += static_cast<std::int64_t>(rows.size());
    }
  });
  return static_cast<double>(done) / secs;
}

boost::asio::awaitable<std::uint64_t> drain(redact::TextWorkerConfig config) {
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await redact::reconcile_table(config, redact::RedactionTable::AudioTranscription);
    if (!n) bench::die(n.error());
    if (*n == 0) co_return total;
    total += *n;
  }
}

boost::asio::awaitable<std::vector<double>> insert_stream(std::shared_ptr<db::DatabaseManager> database, int count) {
  std::vector<double> lat;
  lat.reserve(count);
  for (int i = 0; i < count; ++i) {
    db::InsertAudioChunk op;
    op.file_path = fmt::format("/a/stream-{}.mp4", i);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await database->submit(db::WriteOp{std::move(op)});
    if (!r) bench::die(r.error().to_string());
    lat.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
  co_return lat;
}

}  // namespace

int main() {
  runtime::RuntimeOptions ro;
  ro.worker_threads = 4;
  auto rt_made = runtime::Runtime::create(ro);
  if (!rt_made) bench::die(rt_made.error().to_string());
  auto& rt = **rt_made;
  const fs::path dir = fs::temp_directory_path() / fmt::format("redact-worker-bench-{}", ::getpid());
  fs::create_directories(dir);

  // Raw baseline and the worker over identical tables.
  auto base_db = open_fresh(rt, dir / "raw.sqlite");
  {
    auto c = raw_conn(dir / "raw.sqlite");
    bench::exec(c,
                "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:00:00Z')");
    bench::exec(c, seed_rows(kRows, 1));
  }
  const double raw = raw_rows_per_sec(dir / "raw.sqlite");
  auto work_db = open_fresh(rt, dir / "worker.sqlite");
  {
    auto c = raw_conn(dir / "worker.sqlite");
    bench::exec(c,
                "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:00:00Z')");
    bench::exec(c, seed_rows(kRows, 1));
  }
  redact::TextWorkerConfig config;
  config.db = work_db;
  config.redactor = redact::redaction_pipeline_new(nullptr, redact::pipeline_config_from_labels({"credit_card"}));
  std::uint64_t drained = 0;
  const double secs = bench::seconds([&] { drained = bench::run(rt, drain(config)); });
  const double rows_per_sec = static_cast<double>(drained) / secs;
  fmt::print("raw select+update rows/s: {:.0f}\n", raw);
  fmt::print("pattern-only redaction of {} rows: {:.2f} s, {:.3f} of the raw rate\n", drained, secs,
             rows_per_sec / raw);

  // The write queue alone, then beside a draining worker.
  const auto idle = bench::run(rt, insert_stream(work_db, 1000));
  {
    auto c = raw_conn(dir / "worker.sqlite");
    bench::exec(c, "UPDATE audio_transcriptions SET redacted_at = NULL");
  }
  redact::TextWorkerConfig busy_config = config;
  busy_config.control = std::make_shared<redact::WorkerControl>();
  busy_config.tables = {redact::RedactionTable::AudioTranscription};
  auto worker = runtime::spawn(rt.handle(), "worker", redact::text_redaction_worker(busy_config));
  const auto busy = bench::run(rt, insert_stream(work_db, 1000));
  (void)bench::run(rt, redact::stop_worker(busy_config.control, "bench worker", std::chrono::seconds(30)));
  const double p99_idle = bench::percentile(idle, 0.99), p99_busy = bench::percentile(busy, 0.99);
  fmt::print("write queue p99 idle: {:.2f} ms, busy: {:.2f} ms\n", p99_idle, p99_busy);
  fmt::print("write queue p99 busy/idle: {:.2f}\n", p99_busy / std::max(p99_idle, 0.001));

  // One idle pass over a million done rows.
  {
    auto c = raw_conn(dir / "worker.sqlite");
    bench::exec(c, "UPDATE audio_transcriptions SET redacted_at = 1");
    bench::exec(c,
                "INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '/v/1.mp4', 'm');"
                "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, name) VALUES (1, 1, 0, "
                "'2024-05-01T10:00:00Z', '/f/1.jpg');"
                "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 1000000) "
                "INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine, redacted_at) "
                "SELECT 1, 'done text ' || v, '[]', 'a', 'e', 1 FROM n");
  }
  std::vector<double> passes;
  for (int i = 0; i < 5; ++i) {
    passes.push_back(bench::seconds([&] {
      for (auto t : redact::all_redaction_tables()) {
        auto n = bench::run(rt, redact::reconcile_table(config, t));
        if (!n || *n != 0) bench::die("an idle pass found work");
      }
    }));
  }
  fmt::print("idle pass over 1,000,000 done rows: {:.2f} ms\n", bench::median(passes) * 1000);
  (void)bench::run(rt, work_db->close());
  (void)bench::run(rt, base_db->close());
  fs::remove_all(dir);
  fmt::print("text redaction rows/s: {:.0f}\n", rows_per_sec);
  return 0;
}
