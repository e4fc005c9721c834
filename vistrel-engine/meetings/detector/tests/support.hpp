#pragma once
// Scripted accessibility fixtures for the detector suites, built as JSON.
#include <memory>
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
