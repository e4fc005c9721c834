// retention_bench [--frames 1000000] [--dir /dev/shm]
// 30 days of rows (frames with their OCR text and snapshot paths, one transcript and two UI
// events per 20 frames), then a media pass and an all pass at 7 days while a producer submits a
// frame every 100 ms through the write queue. Prints the window write-lock p50/p99 (target
// <= 2 s), the largest submit latency (<= 5 s), records/s, and "retention delete ours/raw: X":
// the all pass's time against one raw DELETE ... BETWEEN of the same rows on a copy of the
// database taken before the passes (target <= 3).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <stdlib.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/retention/pass.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#include "bench_db.hpp"
#include "bench_timing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vistrel;
using namespace std::chrono_literals;
using engine::retention::RetentionMode;

using bench::die;
using bench::exec;
using bench::percentile;
using bench::run;

namespace {

double ms(runtime::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Seeds the database through a raw connection in one transaction.
void seed(const std::string& path, const fs::path& media, std::int64_t frames, db::UtcTime start, db::UtcTime end) {
  auto c = db::Connection::open(path, {});
  if (!c) die(c.error().to_string());
  exec(*c, "BEGIN");
  const auto step = (end - start) / frames;
  for (std::int64_t i = 0; i < frames; ++i) {
    const auto ts = db::format_db_timestamp(start + step * i);
    const auto snap = (media / fmt::format("f{}.jpg", i)).string();
    auto r = c->execute(
        "INSERT INTO frames (timestamp, device_name, app_name, window_name, snapshot_path) VALUES (?1, 'monitor_1', "
        "'Editor', 'notes', ?2)",
        ts, snap);
    if (!r) die(r.error().to_string());
    const auto id = c->last_insert_rowid();
    r = c->execute(
        "INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine, window_name) VALUES (?1, ?2, '[]', "
        "'Editor', 'Tesseract', 'notes')",
        id, fmt::format("line {} of the report", i));
    if (!r) die(r.error().to_string());
    if (i % 20 == 0) {
      r = c->execute("INSERT INTO ui_events (timestamp, event_type, app_name) VALUES (?1, 'click', 'Editor')", ts);
      if (r) r = c->execute("INSERT INTO ui_events (timestamp, event_type, app_name) VALUES (?1, 'key', 'Editor')", ts);
      if (r) r = c->execute("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('', ?1)", ts);
      if (r)
        r = c->execute(
            "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
            "is_input_device) "
            "VALUES (?1, 0, ?2, ?3, 'mic', 1)",
            c->last_insert_rowid(), ts, fmt::format("a few words {}", i));
      if (!r) die(r.error().to_string());
    }
  }
  exec(*c, "COMMIT");
  exec(*c, "PRAGMA wal_checkpoint(TRUNCATE)");
}

struct Producer {
  std::atomic<bool> stop{false};
  std::vector<double> latencies_ms;
};

boost::asio::awaitable<void> produce(std::shared_ptr<db::DatabaseManager> db, Producer* p) {
  std::int64_t n = 0;
  while (!p->stop.load()) {
    const auto t0 = Clock::now();
    std::vector<db::SqlParam> params{db::now_db_timestamp()};
    auto r = co_await db->execute_queued("INSERT INTO frames (timestamp, device_name) VALUES (?1, 'producer')",
                                         std::move(params));
    if (!r) die("producer: " + r.error().to_string());
    p->latencies_ms.push_back(ms(Clock::now() - t0));
    ++n;
    co_await runtime::sleep_for(100ms);
  }
}

struct PassFigures {
  double seconds = 0;
  std::uint64_t records = 0;
};

boost::asio::awaitable<PassFigures> pass(std::shared_ptr<db::DatabaseManager> db, fs::path data, db::UtcTime cutoff,
                                         RetentionMode mode, std::vector<double>* windows) {
  engine::retention::PassInputs in;
  in.data_dir = data;
  in.cutoff = cutoff;
  in.mode = mode;
  in.pause = 0ms;
  in.window_time = [windows](db::UtcTime, db::UtcTime, runtime::Duration measured) {
    windows->push_back(ms(measured));
    return measured;
  };
  const auto t0 = Clock::now();
  auto r = co_await engine::retention::retention_pass(*db, std::move(in));
  if (!r) die("pass: " + r.error().to_string());
  co_return PassFigures{std::chrono::duration<double>(Clock::now() - t0).count(), r->records};
}

// One raw transaction deleting what the all pass deletes.
double raw_delete(const std::string& path, const std::string& from, const std::string& to) {
  auto c = db::Connection::open(path, {});
  if (!c) die(c.error().to_string());
  const auto t0 = Clock::now();
  exec(*c, "BEGIN IMMEDIATE");
  for (std::string_view sql : {
           "DELETE FROM ocr_text WHERE frame_id IN (SELECT id FROM frames WHERE timestamp BETWEEN ?1 AND ?2)",
           "DELETE FROM frames WHERE timestamp BETWEEN ?1 AND ?2",
           "DELETE FROM audio_transcriptions WHERE timestamp BETWEEN ?1 AND ?2",
           "DELETE FROM ui_events WHERE timestamp BETWEEN ?1 AND ?2",
       }) {
    auto r = c->execute(sql, from, to);
    if (!r) die(r.error().to_string());
  }
  exec(*c, "COMMIT");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t frames = 1'000'000;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--frames") frames = std::stoll(argv[i + 1]);
    if (a == "--dir") base = argv[i + 1];
  }
  std::string tmpl = (base / "retention-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed in " + base.string());
  const fs::path dir = tmpl, data = dir / "data", media = data / "media";
  fs::create_directories(media);
  const std::string path = (data / "db.sqlite").string(), copy = (dir / "copy.sqlite").string();

  auto rt = runtime::Runtime::create({});
  if (!rt) die(rt.error().to_string());
  const auto now = std::chrono::time_point_cast<db::UtcTime::duration>(std::chrono::system_clock::now());
  const auto cutoff = now - std::chrono::days(7);
  const auto oldest = now - std::chrono::days(30);

  // Created and migrated by the manager, seeded raw, then opened again for the passes.
  auto created = run(**rt, db::DatabaseManager::open(path));
  if (!created) die(created.error().to_string());
  (void)run(**rt, (*created)->close());
  created->reset();
  const auto s0 = Clock::now();
  seed(path, media, frames, oldest, now);
  fmt::print("seeded {} frames over 30 days in {:.1f} s\n", frames,
             std::chrono::duration<double>(Clock::now() - s0).count());
  fs::copy_file(path, copy);

  auto opened = run(**rt, db::DatabaseManager::open(path));
  if (!opened) die(opened.error().to_string());
  auto db = *opened;
  Producer producer;
  auto producing = runtime::spawn((*rt)->handle(), "producer", produce(db, &producer));
  std::vector<double> windows;
  const auto media_pass = run(**rt, pass(db, data, cutoff, RetentionMode::Media, &windows));
  const auto all_pass = run(**rt, pass(db, data, cutoff, RetentionMode::All, &windows));
  producer.stop = true;
  (void)run(**rt, producing.join());
  (void)run(**rt, db->close());

  const auto raw = raw_delete(copy, db::format_db_timestamp(oldest), db::format_db_timestamp(cutoff - 1ms));
  fmt::print("media pass: {} records in {:.2f} s; all pass: {} records in {:.2f} s; raw delete {:.2f} s\n",
             media_pass.records, media_pass.seconds, all_pass.records, all_pass.seconds, raw);
  fmt::print("window write-lock p50: {:.1f} ms, p99: {:.1f} ms ({} windows)\n", percentile(windows, 0.5),
             percentile(windows, 0.99), windows.size());
  fmt::print("largest submit latency: {:.1f} ms ({} submits)\n",
             producer.latencies_ms.empty()
                 ? 0.0
                 : *std::max_element(producer.latencies_ms.begin(), producer.latencies_ms.end()),
             producer.latencies_ms.size());
  fmt::print("records/s: {:.0f}\n", static_cast<double>(media_pass.records + all_pass.records) /
                                        std::max(1e-9, media_pass.seconds + all_pass.seconds));
  fmt::print("retention delete ours/raw: {:.2f}\n", all_pass.seconds / std::max(1e-9, raw));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
