// The meeting detector over 1M frames (one a second, up to now): an idle iteration (40 running
// apps, no meeting target) against its own hint query on a bare connection; the hint query with
// SQLite's datetime('now') as written against the bound one; a 5000-node scan against a bare walk
// of the same tree. Each pair runs in the same process.
//
//   build/bench/meeting_detector_bench [rounds]
//
// Prints the p50s, "idle iteration: X ms" (target < 20 ms), "hint query literal/bound: X"
// (target >= 10) and "scan 5000 nodes: X ms" (target < 5 ms).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/a11y/platform/scripted.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/meetings/detector/detector.hpp"
#include "vistrel/engine/meetings/detector/scan.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bench_db.hpp"
#include "bench_timing.hpp"

namespace {

namespace db = vistrel::db;
namespace bench = vistrel::bench;
namespace det = vistrel::engine::meetings::detector;
namespace a11y = vistrel::a11y;
using json = nlohmann::ordered_json;

constexpr std::int64_t kFrames = 1'000'000;

std::string seed_sql(std::int64_t now_unix) {
  return fmt::format(R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {frames} - 1)
INSERT INTO frames (timestamp, offset_index, device_name, app_name, window_name, browser_url)
SELECT strftime('%Y-%m-%dT%H:%M:%S+00:00', {now} - ({frames} - 1 - i), 'unixepoch'), i, 'monitor_1',
       CASE i % 5 WHEN 0 THEN 'Google-chrome' WHEN 1 THEN 'Code' WHEN 2 THEN 'Terminal' WHEN 3 THEN 'Slack'
                  ELSE 'Firefox' END,
       'window ' || (i % 400),
       CASE WHEN i % 5 IN (0, 4) THEN 'https://example.org/page/' || (i % 400) ELSE NULL END
FROM n;
COMMIT;
)SQL",
                     fmt::arg("frames", kFrames), fmt::arg("now", now_unix));
}

json node(std::string role, std::string title, std::vector<json> kids = {}) {
  json n = {{"attributes", {{"AXRole", std::move(role)}, {"AXTitle", std::move(title)}}}};
  if (!kids.empty()) n["children"] = std::move(kids);
  return n;
}

// A window of `count` nodes: groups of ten buttons, none a meeting control.
json big_window(int count) {
  std::vector<json> groups;
  int made = 1;
  while (made < count) {
    std::vector<json> kids;
    for (int k = 0; k < 9 && made + 1 + k < count; ++k)
      kids.push_back(node("AXButton", fmt::format("Item {}", made + k)));
    made += 1 + static_cast<int>(kids.size());
    groups.push_back(node("AXGroup", "group", std::move(kids)));
  }
  return node("AXWindow", "Zoom Workplace", std::move(groups));
}

std::shared_ptr<a11y::AxPlatform> platform(json fixture) {
  auto p = a11y::make_scripted_platform_from_text(fixture.dump(), "bench", vistrel::runtime::real_clock());
  if (!p) bench::die(p.error().to_string());
  return *p;
}

// A bare walk of the same tree: role, title and children of every node, nothing matched.
std::size_t bare_walk(a11y::AxPlatform& ax, const a11y::AxElement& e) {
  std::size_t n = 1;
  (void)ax.read_string(e, "AXRole");
  (void)ax.read_string(e, "AXTitle");
  if (auto kids = ax.read_list(e, "AXChildren"))
    for (const auto& c : *kids) n += bare_walk(ax, c);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 25;
  const bench::BenchFolder folder("meeting-detector-bench");
  const std::string path = folder.db_path();

  auto runtime = vistrel::runtime::Runtime::create({});
  if (!runtime) bench::die("runtime: " + runtime.error().to_string());
  auto& rt = **runtime;
  auto opened = bench::run(rt, db::DatabaseManager::open(path));
  if (!opened) bench::die("open: " + opened.error().to_string());
  auto manager = *opened;
  db::OpenOptions options;
  options.create = false;
  auto raw = db::Connection::open(path, options);
  if (!raw) bench::die("raw open: " + raw.error().to_string());
  const auto now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double seeded = bench::seconds([&] { bench::exec(*raw, seed_sql(now_unix)); });
  fmt::print("seeded {} frames in {:.1f} s\n", kFrames, seeded);

  // The hint query: as written (datetime('now'), whose text sorts below every stored time of the
  // day) against the bound one.
  auto count_rows = [&](std::string_view sql, const auto&... args) {
    auto st = raw->cached(sql);
    if (!st) bench::die(st.error().to_string());
    st->bind_all(args...);
    std::size_t n = 0;
    for (;;) {
      auto r = st->step();
      if (!r) bench::die(r.error().to_string());
      if (!*r) return n;
      ++n;
    }
  };
  auto hint_bound = [&] {
    const std::string since = db::format_db_timestamp(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
        std::chrono::seconds(30));
    return count_rows(det::browser_hint_sql(), since);
  };
  auto hint_literal = [&] { return count_rows(det::browser_hint_literal_sql()); };
  fmt::print("hint rows: bound {}, literal {}\n", hint_bound(), hint_literal());

  // An idle iteration: 40 running apps, none a meeting app, no browser window on a meeting page.
  std::vector<json> apps;
  for (int i = 0; i < 40; ++i) {
    json a = {{"pid", 1000 + i}, {"name", fmt::format("Tool {}", i)}, {"element", json::object()}};
    apps.push_back(std::move(a));
  }
  det::DetectorArgs args;
  args.db = manager;
  args.ax = platform(json{{"apps", apps}});
  det::Detector detector(std::move(args));
  bench::run(rt, detector.start_up());

  // A 5000-node tree of a meeting app without controls.
  auto scan_ax =
      platform(json{{"apps", {{{"pid", 7}, {"name", "zoom"}, {"element", {{"children", {big_window(5000)}}}}}}}});
  const std::vector<det::MeetingScanTarget> targets = {det::MeetingScanTarget("zoom", std::nullopt, 1, 7)};
  const auto profiles = det::meeting_app_profiles();
  auto clock = vistrel::runtime::real_clock();
  const auto window = scan_ax->read_list(scan_ax->application(7), "AXChildren")->at(0);
  fmt::print("scan tree nodes: {}\n", bare_walk(*scan_ax, window));

  std::vector<double> t_iter, t_bound, t_literal, t_scan, t_walk;
  for (int i = 0; i < rounds; ++i) {
    t_iter.push_back(bench::seconds([&] { bench::run(rt, detector.iteration()); }));
    t_bound.push_back(bench::seconds([&] { (void)hint_bound(); }));
    t_literal.push_back(bench::seconds([&] { (void)hint_literal(); }));
    t_scan.push_back(bench::seconds(
        [&] { (void)det::scan_meeting_targets(*scan_ax, *clock, targets, profiles, det::ScanLimits{}); }));
    t_walk.push_back(bench::seconds([&] { (void)bare_walk(*scan_ax, window); }));
  }
  const double iter = bench::percentile(t_iter, 0.5), bound = bench::percentile(t_bound, 0.5),
               literal = bench::percentile(t_literal, 0.5), scan = bench::percentile(t_scan, 0.5),
               walk = bench::percentile(t_walk, 0.5);
  fmt::print(
      "p50 over {} rounds: iteration {:.2f} ms, hint bound {:.3f} ms, hint literal {:.2f} ms, scan {:.2f} ms, "
      "bare walk {:.2f} ms\n",
      rounds, iter * 1e3, bound * 1e3, literal * 1e3, scan * 1e3, walk * 1e3);
  fmt::print("idle iteration: {:.2f} ms (iteration/bound hint query: {:.1f})\n", iter * 1e3, iter / bound);
  fmt::print("hint query literal/bound: {:.1f}\n", literal / bound);
  fmt::print("scan 5000 nodes: {:.2f} ms (scan/bare walk: {:.2f})\n", scan * 1e3, scan / walk);
  return 0;
}
