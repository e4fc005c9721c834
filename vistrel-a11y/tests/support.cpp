#include "support.hpp"

#include <cstdlib>

#include <unistd.h>

#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::a11y::testing {

json el(std::string role, json attrs, std::vector<json> children, json extra) {
  json e = std::move(extra);
  attrs["AXRole"] = std::move(role);
  e["attributes"] = std::move(attrs);
  if (!children.empty()) e["children"] = json(children);
  return e;
}

json text_el(std::string value) { return el("AXStaticText", {{"AXValue", std::move(value)}}); }

json frame(double x, double y, double w, double h) {
  return json{{"AXPosition", {{"x", x}, {"y", y}}}, {"AXSize", {{"width", w}, {"height", h}}}};
}

json app(int pid, std::string name, json element, bool active) {
  json a{{"pid", pid}, {"name", std::move(name)}, {"active", active}};
  if (!element.is_null()) a["element"] = std::move(element);
  return a;
}

json fixture(std::vector<json> apps, int focused) {
  json f;
  if (focused) f["focused_app"] = focused;
  f["apps"] = json(apps);
  return f;
}

int fresh_pid() {
  static int next = 1000;
  return ++next;
}

std::shared_ptr<runtime::VirtualClock> virtual_clock() { return std::make_shared<runtime::VirtualClock>(); }

std::shared_ptr<AxPlatform> platform_of(const json& f, std::shared_ptr<runtime::Clock> clock) {
  auto p = make_scripted_platform_from_text(f.dump(), "fixture.json", std::move(clock));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  return p ? *p : nullptr;
}

WalkRun walk(const json& f, TreeWalkerConfig config, std::shared_ptr<runtime::VirtualClock> clock) {
  if (!clock) clock = virtual_clock();
  AxTreeWalker w(std::move(config), platform_of(f, clock), clock);
  auto r = w.walk_focused_window();
  EXPECT_THAT(r, IsOk());
  return WalkRun{r ? std::move(*r) : TreeWalkOutcome{WalkNotFound{}}};
}

TempHome::TempHome() : home_("HOME", dir_.path().string()), xdg_("XDG_CONFIG_HOME", config().string()) {
  std::filesystem::create_directories(config());
}

}  // namespace vistrel::a11y::testing
