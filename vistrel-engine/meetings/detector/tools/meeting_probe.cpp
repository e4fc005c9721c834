// meeting-probe scan [--backend atspi|scripted:<file>]: the meeting targets of the running
// applications and their scan entries, as one JSON object on standard output.
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/engine/meetings/detector/scan.hpp"
#include "vistrel/runtime/clock.hpp"

using namespace vistrel;
using namespace vistrel::engine::meetings::detector;

int main(int argc, char** argv) {
  CLI::App cli{"Meeting-app discovery and accessibility scan"};
  std::string backend = "atspi";
  auto* scan = cli.add_subcommand("scan", "list the meeting targets and scan them");
  scan->add_option("--backend", backend, "atspi, or scripted:<fixture.json>");
  cli.require_subcommand(1);
  CLI11_PARSE(cli, argc, argv);

  auto clock = runtime::real_clock();
  auto ax = a11y::make_platform(backend, clock);
  if (!ax) {
    std::cerr << "meeting-probe: " << ax.error().to_string() << "\n";
    return 2;
  }
  const auto profiles = meeting_app_profiles();
  const auto targets = discover_meeting_targets(**ax, profiles);
  const auto entries = scan_meeting_targets(**ax, *clock, targets, profiles, ScanLimits{});
  nlohmann::ordered_json out = {{"backend", (*ax)->backend_name()},
                                {"targets", nlohmann::ordered_json::array()},
                                {"entries", nlohmann::ordered_json::array()}};
  for (const auto& t : targets) {
    out["targets"].push_back({{"app_name", t.app_name},
                              {"extra", t.extra ? nlohmann::ordered_json(*t.extra) : nlohmann::ordered_json()},
                              {"profile_index", t.profile_index},
                              {"pid", t.pid}});
  }
  for (const auto& e : entries) {
    out["entries"].push_back({{"app_name", e.app_name},
                              {"signals", e.signals},
                              {"profile_index", e.profile_index},
                              {"signal_count", e.signal_count},
                              {"in_call", e.in_call}});
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}
