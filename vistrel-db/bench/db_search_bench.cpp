// Read-query latency: the content search, its count and the timeline, against the same SQL
// on one raw connection and a bare full-text lookup, on seeded data.
//
//   db_search_bench [--frames N] [--db PATH] [--iterations K]
//
// The record at PATH is kept when it already holds N seeded frames, else rebuilt.
// Prints one line per case (p50/p95 in ms, ours and raw), the cost of the joins over a bare
// frames_fts lookup, and last "search p50 ours/raw: X.XX" for the All search. The raw side runs
// the statements ours ran, prepared once, on raw connections: the statements of one pooled
// connection in order, different connections on their own threads side by side (the "raw
// 1-conn" column runs them all one after the other on one connection).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "search_bench_data.hpp"

namespace db = vistrel::db;
namespace rt = vistrel::runtime;
using Clock = std::chrono::steady_clock;

namespace {

using search_bench::percentiles;
using search_bench::RawReplay;
using search_bench::step_all;

double run_raw(db::Connection& c, const std::vector<std::string>& sqls) {
  auto t0 = Clock::now();
  for (const auto& s : sqls) {
    auto st = c.prepare(s);
    if (!st) continue;
    step_all(*st);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 100000, iterations = 15;
  std::string path = (std::filesystem::temp_directory_path() / "vistrel-search-bench" / "db.sqlite").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--frames") frames = std::atoi(argv[i + 1]);
    if (a == "--db") path = argv[i + 1];
    if (a == "--iterations") iterations = std::atoi(argv[i + 1]);
  }
  if (!search_bench::ensure_search_data(path, frames)) return 1;

  auto runtime = rt::Runtime::create({});
  if (!runtime) return 1;
  auto& R = **runtime;
  const db::DbConfig cfg = search_bench::bench_db_config();
  auto opened = R.block_on(db::DatabaseManager::open(path, cfg));
  if (!opened || !*opened) return 1;
  auto m = **opened;

  db::OpenOptions o;
  o.pragmas = db::ConnectionPragmas{};
  auto raw = db::Connection::open(path, o);
  if (!raw) return 1;

  // A second manager whose read connections are traced yields the exact SQL of each case and
  // which statements ran side by side.
  constexpr int kTracedConnections = 8;
  db::DbConfig traced_cfg = cfg;
  traced_cfg.read_pool_max = kTracedConnections;
  traced_cfg.read_pool_min = kTracedConnections;
  auto traced_open = R.block_on(db::DatabaseManager::open(path, traced_cfg));
  if (!traced_open || !*traced_open) return 1;
  auto traced = **traced_open;
  search_bench::SqlTrace trace;
  if (!R.block_on(trace.install(traced->read_pool(), kTracedConnections)).value_or(false)) return 1;
  std::vector<db::Connection> raw_conns;
  for (int i = 0; i < kTracedConnections; ++i) {
    auto c = db::Connection::open(path, o);
    if (!c) return 1;
    raw_conns.push_back(std::move(*c));
  }

  struct Case {
    std::string name;
    db::SearchParams p;
  };
  std::vector<Case> cases;
  auto mk = [](db::ContentType t, std::uint32_t offset) {
    db::SearchParams p;
    p.content_type = t;
    p.query = "w3 w17";
    p.limit = 20;
    p.offset = offset;
    return p;
  };
  cases.push_back({"search ocr", mk(db::ContentType::Ocr, 0)});
  cases.push_back({"search accessibility", mk(db::ContentType::Accessibility, 0)});
  cases.push_back({"search audio", mk(db::ContentType::Audio, 0)});
  cases.push_back({"search input", mk(db::ContentType::Input, 0)});
  cases.push_back({"search all", mk(db::ContentType::All, 0)});
  cases.push_back({"search all offset 1000", mk(db::ContentType::All, 1000)});

  double ours_all = 0, raw_all = 0, ours_ocr = 0;
  fmt::print("{:<26} {:>9} {:>9} {:>9} {:>9} {:>13}  {}\n", "case", "p50 ms", "p95 ms", "raw p50", "raw p95",
             "raw 1-conn p50", "connections");
  // Runs `ours` once on the traced manager to learn its SQL, then times ours against the raw replay.
  auto measure = [&](const std::string& name, auto&& ours_on) {
    trace.take_groups();
    if (!ours_on(*traced)) std::exit(1);
    RawReplay replay(raw_conns, trace.take_groups());
    std::vector<double> ours, rawt, serial;
    for (int i = 0; i < iterations; ++i) {
      auto s = Clock::now();
      if (!ours_on(*m)) std::exit(1);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      rawt.push_back(replay.run_concurrent());
      serial.push_back(replay.run_serial());
    }
    auto a = percentiles(ours), b = percentiles(rawt), c = percentiles(serial);
    fmt::print("{:<26} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>13.2f}  {}\n", name, a.p50, a.p95, b.p50, b.p95, c.p50,
               replay.groups());
    return std::pair{a.p50, b.p50};
  };
  for (auto& c : cases) {
    auto [ours, rawp] = measure(c.name, [&](db::DatabaseManager& d) {
      auto r = R.block_on(d.search(c.p));
      return r && *r;
    });
    if (c.name == "search all") ours_all = ours, raw_all = rawp;
    if (c.name == "search ocr") ours_ocr = ours;
  }
  measure("count all", [&](db::DatabaseManager& d) {
    db::CountParams cp;
    cp.query = "w3 w17";
    auto r = R.block_on(d.count_search_results(cp));
    return r && *r;
  });
  measure("timeline 1 h", [&](db::DatabaseManager& d) {
    auto start = db::UtcTime{std::chrono::seconds(1714550400 + frames)};
    auto r = R.block_on(d.timeline_range_query(start, start + std::chrono::hours(1)));
    return r && *r;
  });
  std::vector<double> bare;
  for (int i = 0; i < iterations; ++i) {
    bare.push_back(run_raw(*raw, {"SELECT rowid FROM frames_fts WHERE frames_fts MATCH '\"w3\" \"w17\"' ORDER BY rowid "
                                  "DESC LIMIT 20"}));
  }
  auto bf = percentiles(bare);
  fmt::print("bare frames_fts MATCH ... ORDER BY rowid DESC LIMIT 20: p50 {:.2f} ms\n", bf.p50);
  fmt::print("search ocr p50 ours/bare-FTS: {:.2f}\n", bf.p50 > 0 ? ours_ocr / bf.p50 : 0.0);
  raw_conns.clear();
  (void)R.block_on(traced->close());
  (void)R.block_on(m->close());
  fmt::print("search p50 ours/raw: {:.2f}\n", raw_all > 0 ? ours_all / raw_all : 0.0);
  return 0;
}
