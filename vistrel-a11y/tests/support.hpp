#pragma once
// Shared helpers of the accessibility suites: fixtures built as JSON, a virtual clock, log capture.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/a11y/platform/scripted.hpp"
#include "vistrel/a11y/tree/walk.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::a11y::testing {

using json = nlohmann::ordered_json;

// An element of a fixture: role, attributes, children and extra members ("fail", "latency_ms" ...).
json el(std::string role, json attrs = json::object(), std::vector<json> children = {}, json extra = json::object());
// A static text / button / window with a frame.
json text_el(std::string value);
json frame(double x, double y, double w, double h);  // {"AXPosition":..., "AXSize":...}
json app(int pid, std::string name, json element, bool active = true);
// {"focused_app": focused, "apps": [...]}; focused 0 leaves the system without a focused app.
json fixture(std::vector<json> apps, int focused);

// A unique pid per call, so the process-wide full-tree registry never remembers an earlier test.
int fresh_pid();

std::shared_ptr<runtime::VirtualClock> virtual_clock();
std::shared_ptr<AxPlatform> platform_of(const json& fixture, std::shared_ptr<runtime::Clock> clock);

struct WalkRun {
  TreeWalkOutcome outcome;
  const TreeSnapshot& snap() const { return std::get<WalkFound>(outcome).snapshot; }
  bool found() const { return std::holds_alternative<WalkFound>(outcome); }
  std::optional<ExclusionReason> skipped() const {
    if (auto* s = std::get_if<WalkSkipped>(&outcome)) return s->reason;
    return std::nullopt;
  }
};
WalkRun walk(const json& fixture, TreeWalkerConfig config = {}, std::shared_ptr<runtime::VirtualClock> clock = {});

using LogCapture = vistrel::testing::LogCapture;

// A temporary folder that HOME points to, with XDG_CONFIG_HOME at its config/, while it lives.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config() const { return dir_.path() / "config"; }

 private:
  vistrel::testing::TempDir dir_{"vistrel-a11y", vistrel::testing::TempDir::Env::untouched};
  vistrel::testing::ScopedEnv home_;
  vistrel::testing::ScopedEnv xdg_;
};

}  // namespace vistrel::a11y::testing
