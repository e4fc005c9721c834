#pragma once
// Scripted accessibility fixtures for the detector suites, built as JSON.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/a11y/platform/scripted.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::engine::meetings::detector::testing {

using json = nlohmann::ordered_json;

// A node: its role, then optional title / description / identifier, children and extra members.
inline json node(std::string role, std::optional<std::string> title = std::nullopt, std::vector<json> children = {},
                 json attrs = json::object(), json extra = json::object()) {
  json a = std::move(attrs);
  a["AXRole"] = std::move(role);
  if (title) a["AXTitle"] = *title;
  json n = extra;
  n["attributes"] = std::move(a);
  if (!children.empty()) n["children"] = std::move(children);
  return n;
}

inline json window(std::string title, std::vector<json> children = {}) {
  return node("AXWindow", std::move(title), std::move(children));
}

inline json app(int pid, std::optional<std::string> name, std::vector<json> windows, json extra = json::object()) {
  json element = extra;
  if (!windows.empty()) element["children"] = std::move(windows);
  json a = {{"pid", pid}};
  a["name"] = name ? json(*name) : json(nullptr);
  a["element"] = std::move(element);
  return a;
}

inline std::shared_ptr<a11y::AxPlatform> platform_of(const json& fixture, std::shared_ptr<runtime::Clock> clock) {
  auto p = a11y::make_scripted_platform_from_text(fixture.dump(), "fixture", std::move(clock));
  if (!p) throw std::runtime_error(p.error().to_string());
  return *p;
}

inline std::shared_ptr<a11y::AxPlatform> platform_of_apps(std::vector<json> apps, std::shared_ptr<runtime::Clock> clock,
                                                          json extra = json::object()) {
  json f = std::move(extra);
  f["apps"] = std::move(apps);
  return platform_of(f, std::move(clock));
}

}  // namespace vistrel::engine::meetings::detector::testing

namespace vistrel::engine::meetings::detector::testing {

// A backend whose answers come from a scripted platform that the test swaps between steps.
class SwitchPlatform final : public a11y::AxPlatform {
 public:
  void use(std::shared_ptr<a11y::AxPlatform> p) {
    std::lock_guard lk(mu_);
    cur_ = std::move(p);
  }
  std::string backend_name() const override { return "switch"; }
  bool is_trusted(bool prompt) override { return cur()->is_trusted(prompt); }
  a11y::AxElement system_wide() override { return cur()->system_wide(); }
  a11y::AxElement application(std::int32_t pid) override { return cur()->application(pid); }
  std::optional<a11y::AxElement> element_at(const a11y::AxElement& root, double x, double y) override {
    return cur()->element_at(root, x, y);
  }
  std::vector<a11y::AxRunningApp> running_applications() override { return cur()->running_applications(); }
  std::optional<a11y::AxRunningApp> running_application(std::int32_t pid) override {
    return cur()->running_application(pid);
  }
  std::optional<std::string> read_string(const a11y::AxElement& e, std::string_view a) override {
    return cur()->read_string(e, a);
  }
  std::optional<bool> read_bool(const a11y::AxElement& e, std::string_view a) override {
    return cur()->read_bool(e, a);
  }
  std::optional<a11y::AxElement> read_element(const a11y::AxElement& e, std::string_view a) override {
    return cur()->read_element(e, a);
  }
  std::optional<std::vector<a11y::AxElement>> read_list(const a11y::AxElement& e, std::string_view a) override {
    if (e.pid() == throwing_pid_) throw std::runtime_error("backend fault");
    return cur()->read_list(e, a);
  }
  // From now on, listing any element of this process throws.
  void throw_on_lists_of(std::int32_t pid) { throwing_pid_ = pid; }
  std::optional<a11y::AxPoint> read_point(const a11y::AxElement& e, std::string_view a) override {
    return cur()->read_point(e, a);
  }
  std::optional<a11y::AxSize> read_size(const a11y::AxElement& e, std::string_view a) override {
    return cur()->read_size(e, a);
  }
  a11y::AxStatus set_bool(const a11y::AxElement& e, std::string_view a, bool v) override {
    return cur()->set_bool(e, a, v);
  }
  void set_messaging_timeout(const a11y::AxElement& e, float s) override { cur()->set_messaging_timeout(e, s); }
  std::expected<std::int64_t, a11y::AxStatus> line_for_index(const a11y::AxElement& e, std::int64_t i) override {
    return cur()->line_for_index(e, i);
  }
  std::expected<a11y::AxRect, a11y::AxStatus> bounds_for_range(const a11y::AxElement& e, std::int64_t s,
                                                               std::int64_t l) override {
    return cur()->bounds_for_range(e, s, l);
  }
  std::uint32_t window_id(const a11y::AxElement& e) override { return cur()->window_id(e); }
  a11y::A11yResult<std::unique_ptr<a11y::AxObserver>> create_observer(std::int32_t pid,
                                                                      a11y::AxNotificationCallback cb) override {
    return cur()->create_observer(pid, std::move(cb));
  }

 private:
  std::shared_ptr<a11y::AxPlatform> cur() {
    std::lock_guard lk(mu_);
    return cur_;
  }
  std::mutex mu_;
  std::shared_ptr<a11y::AxPlatform> cur_ = a11y::make_unavailable_platform();
  std::atomic<std::int32_t> throwing_pid_ = -1;
};

}  // namespace vistrel::engine::meetings::detector::testing
