// The pipe listing's newest runs per pipe: list_recent_executions(5) of the SQLite store against
// one raw ROW_NUMBER() query for the same rows on a raw connection to the same file, taking turns.
//
//   build/bench/pipe_exec_store_bench [--pipes 200] [--rows 50] [--output-kb 100] [--runs 15]
// Prints the medians of both sides and "pipe exec store ours/raw: <ratio>" (target <= 3).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/engine/pipe_store/sqlite_store.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bench_timing.hpp"

namespace {

using namespace vistrel;
using Clock = std::chrono::steady_clock;

// What the listing shows of each pipe's newest runs, as one statement.
constexpr const char* kRawQuery =
    "SELECT id, pipe_name, status, trigger_type, pid, model, provider, started_at, finished_at, '' AS stdout, '' AS "
    "stderr, exit_code, error_type, error_message, duration_ms, session_path FROM (SELECT id, pipe_name, status, "
    "trigger_type, pid, model, provider, started_at, finished_at, exit_code, error_type, error_message, duration_ms, "
    "session_path, ROW_NUMBER() OVER (PARTITION BY pipe_name ORDER BY id DESC) AS rn FROM pipe_executions) WHERE rn "
    "<= 5";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using bench::int_option;
using bench::load_average;

}  // namespace

int main(int argc, char** argv) {
  const int pipes = int_option(argc, argv, "--pipes", 200);
  const int rows = int_option(argc, argv, "--rows", 50);
  const int output_kb = int_option(argc, argv, "--output-kb", 100);
  const int runs = int_option(argc, argv, "--runs", 15);

  auto dir = std::filesystem::temp_directory_path() / fmt::format("vistrel-pipe-exec-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = (dir / "db.sqlite").string();
  auto rt = runtime::Runtime::create({});
  if (!rt) return 1;
  auto opened = (*rt)->block_on(db::DatabaseManager::open(path));
  if (!opened || !*opened) {
    fmt::print(stderr, "cannot open the database\n");
    return 1;
  }
  std::shared_ptr<db::DatabaseManager> database = std::move(**opened);

  // Rows go in pipe by pipe, as runs of many pipes interleave in time.
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(raw, 10000);
  const auto seed_start = Clock::now();
  const std::string seed = fmt::format(
      "WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r LIMIT {0}) "
      "INSERT INTO pipe_executions (pipe_name, status, trigger_type, model, started_at, finished_at, stdout, stderr, "
      "exit_code, duration_ms) SELECT printf('pipe-%03d', n % {1}), 'completed', 'scheduled', 'm', "
      "'2024-05-01T10:00:00+00:00', '2024-05-01T10:01:00+00:00', printf('%.*c', {2}, 'x'), 'warnings', 0, 60000 "
      "FROM r",
      pipes * rows, pipes, output_kb * 1024);
  char* err = nullptr;
  if (sqlite3_exec(raw, seed.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    fmt::print(stderr, "seed failed: {}\n", err ? err : "?");
    return 1;
  }
  const double seed_s = std::chrono::duration<double>(Clock::now() - seed_start).count();

  engine::pipe_store::SqlitePipeExecutionStore store(database);
  std::vector<double> ours_ms, raw_ms;
  std::size_t ours_rows = 0, raw_rows = 0;
  for (int i = 0; i < runs + 1; ++i) {
    auto t0 = Clock::now();
    auto listed = (*rt)->block_on(store.list_recent_executions(5));
    auto t1 = Clock::now();
    if (!listed || !*listed) {
      fmt::print(stderr, "list_recent_executions failed\n");
      return 1;
    }
    ours_rows = 0;
    for (const auto& [name, list] : **listed) ours_rows += list.size();

    // The same rows from one statement, every column read into memory.
    auto t2 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, kRawQuery, -1, &st, nullptr);
    std::vector<std::pair<std::int64_t, std::string>> got;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string text;
      for (int c = 1; c < 16; ++c) {
        if (const auto* p = sqlite3_column_text(st, c)) text.append(reinterpret_cast<const char*>(p));
      }
      got.emplace_back(sqlite3_column_int64(st, 0), std::move(text));
    }
    sqlite3_finalize(st);
    auto t3 = Clock::now();
    raw_rows = got.size();
    if (i == 0) continue;  // warm-up
    ours_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    raw_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  sqlite3_close(raw);

  const double ours = median(ours_ms), direct = median(raw_ms);
  fmt::print("{} pipes x {} rows, {} KB stdout each (seeded in {:.1f} s), runs {}, load {}\n", pipes, rows, output_kb,
             seed_s, runs, load_average());
  fmt::print("list_recent_executions(5)  median {:.2f} ms ({} rows)\n", ours, ours_rows);
  fmt::print("raw ROW_NUMBER() <= 5      median {:.2f} ms ({} rows)\n", direct, raw_rows);
  fmt::print("pipe exec store ours/raw: {:.2f}\n", ours / direct);

  (void)(*rt)->block_on(database->close());
  std::filesystem::remove_all(dir);
  return ours_rows == raw_rows ? 0 : 1;
}
