// GET /health carries the tree walker's counters: walks of a scripted desktop are recorded into
// the counters the engine hands to the route, and the served block shows them.
#include <gtest/gtest.h>

#include "vistrel/a11y/platform/scripted.hpp"
#include "vistrel/a11y/tree/metrics.hpp"
#include "vistrel/a11y/tree/walk.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/routes/health.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

#include "route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using json = nlohmann::ordered_json;

json element(std::string role, json attributes, std::vector<json> children = {}) {
  attributes["AXRole"] = std::move(role);
  json e{{"attributes", std::move(attributes)}};
  if (!children.empty()) e["children"] = std::move(children);
  return e;
}

// A focused editor window: three texts, one of them inside a group (depth 2); 5 elements.
json desktop(bool focused) {
  json window =
      element("AXWindow", {{"AXTitle", "notes.txt"}},
              {element("AXStaticText", {{"AXValue", "alpha"}}), element("AXStaticText", {{"AXValue", "beta"}}),
               element("AXGroup", json::object(), {element("AXStaticText", {{"AXValue", "gamma"}})})});
  json app{{"pid", 4242},
           {"name", "Editor"},
           {"active", focused},
           {"element", element("AXApplication", {{"AXFocusedWindow", {{"ref", "w"}}}})}};
  window["id"] = "w";
  app["element"]["children"] = json::array({window});
  json f{{"apps", json::array({app})}};
  if (focused) f["focused_app"] = 4242;
  return f;
}

a11y::A11yResult<a11y::TreeWalkOutcome> walk(const json& fixture, a11y::TreeWalkerConfig config) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto ax = a11y::make_scripted_platform_from_text(fixture.dump(), "desktop.json", clock);
  EXPECT_TRUE(ax.has_value()) << (ax ? "" : ax.error().to_string());
  a11y::AxTreeWalker walker(std::move(config), *ax, clock);
  return walker.walk_focused_window();
}

TEST(HealthAccessibility, BlockShowsTheRecordedWalks) {
  auto metrics = std::make_shared<a11y::TreeWalkerMetrics>();
  health::HealthInputs inputs;
  inputs.tree_walker = [metrics] { return metrics->latest(); };
  RouteHarness h(
      HarnessOptions{.seed = false, .handlers = [&](server::HandlerRegistry& r) { add_api_handlers(r, inputs); }});

  // Before any walk there is nothing to publish.
  EXPECT_FALSE(h.fx().run(health::build_health_snapshot(h.state(), inputs)).accessibility.has_value());

  // A whole walk, one cut at its node limit, one with no focused application; the first was
  // stored with its frame.
  a11y::TreeWalkerConfig whole;
  whole.line_budget_enabled = false;
  auto found = walk(desktop(true), whole);
  ASSERT_TRUE(found && std::holds_alternative<a11y::WalkFound>(*found));
  ASSERT_EQ(std::get<a11y::WalkFound>(*found).snapshot.text, "alpha\nbeta\ngamma");
  metrics->record_outcome(found);
  metrics->record_stored();
  a11y::TreeWalkerConfig cut = whole;
  cut.max_nodes_override = 2;
  metrics->record_outcome(walk(desktop(true), cut));
  metrics->record_outcome(walk(desktop(false), whole));

  Reply r = h.get("/health");
  ASSERT_EQ(r.status, 200) << r.body;
  json body = r.json();
  ASSERT_TRUE(body.contains("accessibility")) << r.body;
  const json& a = body["accessibility"];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "walks_total", "walks_stored", "walks_deduped", "walks_empty", "walks_error", "walks_truncated",
                      "walks_truncated_timeout", "walks_truncated_max_nodes", "truncation_rate", "avg_walk_duration_ms",
                      "max_walk_duration_ms", "avg_nodes_per_walk", "max_depth_reached", "total_text_chars"}));
  EXPECT_EQ(a["walks_total"], 3);
  EXPECT_EQ(a["walks_stored"], 1);
  EXPECT_EQ(a["walks_deduped"], 0);
  EXPECT_EQ(a["walks_empty"], 1);
  EXPECT_EQ(a["walks_error"], 0);
  EXPECT_EQ(a["walks_truncated"], 1);
  EXPECT_EQ(a["walks_truncated_timeout"], 0);
  EXPECT_EQ(a["walks_truncated_max_nodes"], 1);
  EXPECT_EQ(a["truncation_rate"], 0.5);
  EXPECT_EQ(a["avg_nodes_per_walk"], 3);  // (5 + 2) / 2 found walks
  EXPECT_EQ(a["max_depth_reached"], 2);
  EXPECT_EQ(a["total_text_chars"], 16 + 5);  // "alpha\nbeta\ngamma", then "alpha"
  // In the record's place: after the pipelines, before the pool figures.
  std::vector<std::string> top;
  for (auto it = body.begin(); it != body.end(); ++it) top.push_back(it.key());
  auto at = [&](std::string_view k) { return std::find(top.begin(), top.end(), k) - top.begin(); };
  EXPECT_LT(at("pipeline"), at("accessibility"));
  EXPECT_LT(at("accessibility"), at("pool_stats"));
}

}  // namespace
}  // namespace vistrel::engine::routes::test
