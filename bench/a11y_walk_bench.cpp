// Our own cost of a tree walk over a 5000-node scripted tree (target < 5 ms), and of the walk
// budget's decide + record_walk per capture.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "vistrel/a11y/budget/budget.hpp"
#include "vistrel/a11y/platform/scripted.hpp"
#include "vistrel/a11y/tree/walk.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace {

using json = nlohmann::ordered_json;

// 50 groups of 99 elements (texts, buttons, fields) below one window: 5000 nodes with the window and groups.
std::string big_fixture() {
  json groups = json::array();
  for (int g = 0; g < 50; ++g) {
    json kids = json::array();
    for (int i = 0; i < 99; ++i) {
      const char* role = i % 3 == 0 ? "AXStaticText" : (i % 3 == 1 ? "AXButton" : "AXTextField");
      json attrs = {{"AXRole", role}, {"AXValue", "value text " + std::to_string(i)}, {"AXTitle", "Item " + std::to_string(i)},
                    {"AXPosition", {{"x", 10.0 * i}, {"y", 5.0 * g}}}, {"AXSize", {{"width", 80.0}, {"height", 20.0}}}};
      kids.push_back({{"attributes", attrs}});
    }
    groups.push_back({{"attributes", {{"AXRole", "AXGroup"}}}, {"children", kids}});
  }
  json win = {{"id", "win"},
              {"attributes", {{"AXRole", "AXWindow"}, {"AXTitle", "Big"}, {"AXPosition", {{"x", 0.0}, {"y", 0.0}}},
                              {"AXSize", {{"width", 1920.0}, {"height", 1080.0}}}}},
              {"children", groups}};
  json app = {{"pid", 4242}, {"name", "Bench"}, {"active", true},
              {"element", {{"attributes", {{"AXRole", "AXApplication"}, {"AXFocusedWindow", {{"ref", "win"}}}}},
                           {"children", {win}}}}};
  return json{{"focused_app", 4242}, {"apps", {app}}}.dump();
}

void BM_WalkScripted5000(benchmark::State& state) {
  auto clock = std::make_shared<vistrel::runtime::VirtualClock>();
  auto ax = vistrel::a11y::make_scripted_platform_from_text(big_fixture(), "bench", clock);
  if (!ax) {
    state.SkipWithError("fixture");
    return;
  }
  vistrel::a11y::TreeWalkerConfig c;
  c.max_nodes = 10000;
  c.monitor_bounds = {0, 0, 1920, 1080};
  vistrel::a11y::AxTreeWalker w(c, *ax, clock);
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    auto r = w.walk_focused_window();
    nodes = std::get<vistrel::a11y::WalkFound>(*r).snapshot.node_count;
    benchmark::DoNotOptimize(r);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_WalkScripted5000)->Unit(benchmark::kMillisecond);

void BM_BudgetDecideRecord(benchmark::State& state) {
  auto clock = std::make_shared<vistrel::runtime::VirtualClock>();
  vistrel::a11y::WalkBudget budget(clock);
  const std::string names[] = {"Safari", "Code", "Slack", "Notes"};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& n = names[i++ & 3];
    benchmark::DoNotOptimize(budget.decide(n));
    budget.record_walk(n, std::chrono::milliseconds(40), false);
  }
}
BENCHMARK(BM_BudgetDecideRecord);

}  // namespace

BENCHMARK_MAIN();
