#include "support.hpp"

#include <cstdlib>
#include <unistd.h>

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
  EXPECT_TRUE(r.has_value());
  return WalkRun{r ? std::move(*r) : TreeWalkOutcome{WalkNotFound{}}};
}

std::shared_ptr<LogCapture> LogCapture::install() {
  auto s = std::make_shared<LogCapture>();
  log::install(s);
  return s;
}

void LogCapture::write(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lk(mu_);
  lines_.push_back({level, std::string(target), std::string(message)});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::size_t LogCapture::count(log::Level level, std::string_view needle) const {
  std::size_t n = 0;
  for (const auto& l : lines()) {
    if (l.level == level && l.message.find(needle) != std::string::npos) ++n;
  }
  return n;
}

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vistrel-a11y-XXXXXX").string();
  root_ = mkdtemp(tmpl.data());
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) {
    had_xdg_ = true;
    old_xdg_ = x;
  }
  std::filesystem::create_directories(config());
  setenv("HOME", root_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config().c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_) setenv("HOME", old_home_.c_str(), 1); else unsetenv("HOME");
  if (had_xdg_) setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace vistrel::a11y::testing
