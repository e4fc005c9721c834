// GET /audio/reconciliation/backlog through the API router over a database of 1,000,000 audio
// chunks (30 days, one in fifty still pending), against the route's two statements on a bare
// sqlite3 connection in the same process. Prints "backlog p50 ms: X" and "backlog ours/raw: Y".
//   audio_speaker_routes_bench [--chunks N] [--runs N] [--dir D] [--keep 1], the backlog part.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "audio_speaker_routes_parts.hpp"
#include "bench_db.hpp"
#include "bench_timing.hpp"

namespace {

using namespace vistrel;
namespace fs = std::filesystem;
namespace server = engine::server;

constexpr const char* kCount =
    "SELECT COUNT(*) as count, MIN(timestamp) as oldest_timestamp FROM audio_chunks "
    "INDEXED BY idx_audio_chunks_pending_timestamp "
    "WHERE transcription_status = 'pending' AND transcription_attempts < ?3 "
    "AND timestamp >= ?1 AND timestamp <= ?2 AND file_path NOT LIKE 'cloud://%'";
constexpr const char* kList =
    "SELECT id, file_path, timestamp FROM audio_chunks INDEXED BY idx_audio_chunks_pending_timestamp "
    "WHERE transcription_status = 'pending' AND transcription_attempts < ?4 "
    "AND timestamp >= ?1 AND timestamp <= ?2 AND file_path NOT LIKE 'cloud://%' "
    "ORDER BY timestamp ASC LIMIT ?3";

// Both statements, as the route binds them, on a connection of their own.
double raw_once(sqlite3* c) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string start = db::format_db_timestamp(now - std::chrono::seconds(604'800));
  const std::string end = db::format_db_timestamp(now - std::chrono::seconds(600));
  return bench::seconds([&] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c, kCount, -1, &s, nullptr);
    sqlite3_bind_text(s, 1, start.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, end.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, 5);
    if (sqlite3_step(s) != SQLITE_ROW) bench::die("raw count failed");
    sqlite3_finalize(s);
    sqlite3_prepare_v2(c, kList, -1, &s, nullptr);
    sqlite3_bind_text(s, 1, start.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, end.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, 100);
    sqlite3_bind_int64(s, 4, 5);
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) ++rows;
    sqlite3_finalize(s);
    if (rows == 0) bench::die("raw list is empty");
  });
}

}  // namespace

int vistrel::bench::backlog_part(int argc, char** argv) {
  std::int64_t chunks = 1'000'000;
  int runs = 60;
  bool keep = false;
  fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-backlog-bench-{}", ::getpid());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--chunks") chunks = std::stoll(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--keep") keep = std::string(argv[i + 1]) == "1";
  }
  fs::create_directories(dir);
  const std::string path = (dir / "db.sqlite").string();
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  if (!rt) bench::die(rt.error().to_string());
  const db::DbConfig config = db::db_config_for_tier("medium");
  auto opened = bench::run(**rt, db::DatabaseManager::open(path, config));
  if (!opened) bench::die(opened.error().to_string());
  auto database = *opened;
  {
    auto raw = db::Connection::open(path);
    if (!raw) bench::die(raw.error().to_string());
    // 30 days back from now, evenly; one in fifty pending, some of those out of attempts, a few
    // in the cloud.
    bench::exec(*raw,
                fmt::format("BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
                            "INSERT INTO audio_chunks (file_path, timestamp, transcription_status, "
                            "transcription_attempts) SELECT CASE WHEN i % 997 = 0 THEN 'cloud://b/' || i ELSE "
                            "'/nonexistent/chunk_' || i || '.mp4' END, "
                            "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (i * 2592000 / {0}) || ' seconds'), "
                            "CASE WHEN i % 50 = 0 THEN 'pending' ELSE 'transcribed' END, i % 7 FROM n; COMMIT;",
                            chunks));
  }
  server::ApiServer s;
  s.data_dir = dir.string();
  s.video_quality = "balanced";
  s.db = database;
  s.database_path = path;
  server::HandlerRegistry handlers;
  engine::routes::add_api_handlers(handlers);
  auto built = bench::run(**rt, server::build_api_router(s, handlers));
  if (!built) bench::die(built.error().message);

  // The same measurement twice: as the engine leaves the database (no statistics), then after
  // ANALYZE: the statements name the partial index on pending chunks' timestamps, so both take it.
  auto measure = [&](const char* label) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) bench::die("sqlite3_open");
    // The page cache, memory map and temporary store of the manager's own connections.
    const std::string pragmas =
        fmt::format("PRAGMA cache_size = -{}; PRAGMA mmap_size = {}; PRAGMA temp_store = MEMORY", config.cache_kb,
                    config.mmap_bytes);
    if (sqlite3_exec(raw, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) bench::die("raw pragmas");
    std::vector<double> ours, bare;
    std::string last;
    for (int i = 0; i < runs + 3; ++i) {
      const double t = bench::seconds([&] {
        auto r = bench::run(
            **rt, built->router.handle(server::Request::make(server::Method::get, "/audio/reconciliation/backlog")));
        if (r.status != 200) bench::die("route answered " + std::to_string(r.status) + ": " + r.bytes());
        last = r.bytes();
      });
      const double b = raw_once(raw);
      if (i >= 3) {  // warm-up runs left out
        ours.push_back(t);
        bare.push_back(b);
      }
    }
    sqlite3_close(raw);
    const auto pending = last.substr(last.rfind("\"pending\":"));
    const double p50 = bench::percentile(ours, 0.5) * 1000.0;
    const double raw50 = bench::percentile(bare, 0.5) * 1000.0;
    fmt::print("{}: chunks {}, {}\n", label, chunks, pending.substr(0, pending.size() - 1));
    fmt::print("{}: raw p50 ms: {:.2f}\n", label, raw50);
    fmt::print("backlog p50 ms: {:.2f}{}\n", p50, std::string_view(label) == "after ANALYZE" ? " (after ANALYZE)" : "");
    fmt::print("backlog ours/raw: {:.2f}{}\n", p50 / raw50,
               std::string_view(label) == "after ANALYZE" ? " (after ANALYZE)" : "");
  };
  measure("as stored");
  {
    auto raw = db::Connection::open(path);
    if (!raw) bench::die(raw.error().to_string());
    bench::exec(*raw, "ANALYZE audio_chunks");
  }
  measure("after ANALYZE");
  bench::run(**rt, database->close());
  std::error_code ec;
  if (!keep) fs::remove_all(dir, ec);
  return 0;
}
