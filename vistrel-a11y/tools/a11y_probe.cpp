// a11y-probe walk [--backend atspi|scripted:<file>]: one walk of the focused window, printed as JSON.
// a11y-probe events [--seconds N]: UI events as JSON lines (the recorder's tool).
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/a11y/tree/walk.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::a11y::recorder {
int run_events_probe(double seconds);
}

int main(int argc, char** argv) {
  using namespace vistrel;
  CLI::App cli{"Walks the focused window's accessibility tree once and prints the outcome"};
  cli.require_subcommand(1);
  auto* walk = cli.add_subcommand("walk", "walk the focused window");
  std::string backend;
  std::uint64_t max_nodes = 5000;
  std::uint64_t timeout_ms = 250;
  walk->add_option("--backend", backend, "atspi (default) or scripted:<file>");
  walk->add_option("--max-nodes", max_nodes, "node limit");
  walk->add_option("--timeout-ms", timeout_ms, "time limit of the walk");
  auto* events = cli.add_subcommand("events", "record UI events and print them as JSON lines");
  double seconds = 10;
  events->add_option("--seconds", seconds, "how long to record")->check(CLI::Range(0.0, 86400.0));
  CLI11_PARSE(cli, argc, argv);
  if (*events) return a11y::recorder::run_events_probe(seconds);

  auto clock = runtime::real_clock();
  auto ax = backend.empty() ? a11y::make_platform_from_env(clock) : a11y::make_platform(backend, clock);
  if (!ax) {
    std::fprintf(stderr, "a11y-probe: %s\n", ax.error().to_string().c_str());
    return 2;
  }
  a11y::TreeWalkerConfig config;
  config.max_nodes = max_nodes;
  config.walk_timeout = std::chrono::milliseconds(timeout_ms);
  a11y::AxTreeWalker walker(config, *ax, clock);
  auto outcome = walker.walk_focused_window();
  if (!outcome) {
    std::fprintf(stderr, "a11y-probe: %s\n", outcome.error().to_string().c_str());
    return 1;
  }
  std::cout << a11y::to_json(*outcome).dump(2) << "\n";
  return 0;
}
