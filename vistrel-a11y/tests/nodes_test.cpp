// Node geometry and the line measurement of long texts.
#include "vistrel/a11y/tree/nodes.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support.hpp"

namespace vistrel::a11y {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(A11yNodes, NormalisationTable) {
  const AxRect ref{0, 0, 1000, 500};
  struct Case {
    AxRect frame;
    std::optional<AccessibilityNodeBounds> want;
  };
  const std::vector<Case> cases = {
      {{100, 50, 200, 100}, AccessibilityNodeBounds{0.1f, 0.1f, 0.2f, 0.2f}},
      {{-50, 50, 200, 100}, AccessibilityNodeBounds{0.0f, 0.1f, 0.2f, 0.2f}},  // a little left of the edge
      {{-150, 50, 200, 100}, std::nullopt},                                    // more than a tenth
      {{800, 0, 500, 100}, AccessibilityNodeBounds{0.8f, 0.0f, 0.2f, 0.2f}},   // wider than what is left
      {{0, 600, 10, 10}, std::nullopt},                                        // top beyond 1.1
      {{0, 0, 0, 10}, std::nullopt},                                           // no width
      {{0, 0, std::nan(""), 10}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalise_bounds(c.frame, ref);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.frame.x << "," << c.frame.y;
    if (!got) continue;
    EXPECT_FLOAT_EQ(got->left, c.want->left);
    EXPECT_FLOAT_EQ(got->top, c.want->top);
    EXPECT_NEAR(got->width, c.want->width, 1e-6);
    EXPECT_NEAR(got->height, c.want->height, 1e-6);
  }
  // An empty monitor rectangle makes the window the reference.
  EXPECT_EQ(reference_rect({}, AxRect{10, 10, 100, 100})->x, 10);
  EXPECT_FALSE(reference_rect({}, AxRect{}).has_value());
}

TEST(A11yNodes, OnScreenIsOverlapWithTheWindow) {
  const AxRect win{0, 0, 100, 100};
  EXPECT_EQ(overlaps_window({10, 10, 10, 10}, win), true);
  EXPECT_EQ(overlaps_window({200, 200, 10, 10}, win), false);
  EXPECT_EQ(overlaps_window({100, 0, 10, 10}, win), false);  // touching is not overlapping
  EXPECT_EQ(overlaps_window({10, 10, 0, 10}, win), false);
  EXPECT_EQ(overlaps_window({10, 10, 10, 10}, AxRect{}), std::nullopt);
}

TEST(A11yNodes, Utf16Offsets) {
  const std::string t = "\U0001F600ab";  // 2 + 1 + 1 units, 3 characters
  EXPECT_EQ(utf16_length(t), 4u);
  EXPECT_EQ(char_count(t), 3u);
  EXPECT_EQ(utf16_to_char_index(t, 2), 1u);
  EXPECT_EQ(utf16_to_char_index(t, 1), std::nullopt);  // inside the surrogate pair
  EXPECT_EQ(utf16_to_char_index(t, 4), 3u);
  EXPECT_EQ(utf16_to_char_index(t, 5), std::nullopt);
}

// A window filling the monitor with one tall static text of three visual lines.
const std::string kText = "\U0001F600abcdefghijklmnopqrstuvw";  // UTF-16: 2 + 23 = 25 units
json lines_fixture(json extra = json::object()) {
  json text = el("AXStaticText", frame(100, 100, 200, 200), {}, std::move(extra));
  text["attributes"]["AXValue"] = kText;
  text["lines"] = {{"starts", {0, 10, 20}}, {"rects", {{100, 100, 200, 20}, {100, 120, 200, 20}, {100, 140, 200, 20}}}};
  json attrs = frame(0, 0, 1000, 1000);
  attrs["AXTitle"] = "doc";
  json win = el("AXWindow", attrs, {text}, {{"id", "win"}});
  const int pid = fresh_pid();
  return fixture({app(pid, "Preview", el("AXApplication", {{"AXFocusedWindow", {{"ref", "win"}}}}, {win}))}, pid);
}

TreeWalkerConfig lines_config() {
  TreeWalkerConfig c;
  c.monitor_bounds = {0, 0, 1000, 1000};
  c.line_split_factor = 1.0f;
  return c;
}

TEST(A11yNodes, BisectionFindsLineStartsAcrossANonBmpCharacter) {
  auto r = walk(lines_fixture(), lines_config());
  ASSERT_TRUE(r.found());
  ASSERT_EQ(r.snap().nodes.size(), 1u);
  const auto& n = r.snap().nodes[0];
  EXPECT_EQ(n.on_screen, true);
  ASSERT_TRUE(n.lines.has_value());
  ASSERT_EQ(n.lines->size(), 3u);
  EXPECT_EQ((*n.lines)[0].char_start, 0u);
  EXPECT_EQ((*n.lines)[0].char_count, 9u);
  EXPECT_EQ((*n.lines)[1].char_start, 9u);  // UTF-16 offset 10, one less for the emoji
  EXPECT_EQ((*n.lines)[1].char_count, 10u);
  EXPECT_EQ((*n.lines)[2].char_start, 19u);
  EXPECT_EQ((*n.lines)[2].char_count, 5u);
  EXPECT_FLOAT_EQ((*n.lines)[1].bounds.top, 0.12f);
}

TEST(A11yNodes, LineBudgetCallsAndDeadline) {
  auto few = lines_config();
  few.line_budget_max_calls = 4;  // runs out inside the first bisection
  auto r = walk(lines_fixture(), few);
  ASSERT_TRUE(r.found());
  EXPECT_FALSE(r.snap().nodes.at(0).lines.has_value());
  EXPECT_TRUE(r.snap().nodes.at(0).bounds.has_value());

  auto late = lines_config();
  late.line_budget_window = 1ms;
  json f = lines_fixture();
  f["latency_ms"] = {{"AXRole", 2.0}};  // the deadline passes before the text is reached
  auto r2 = walk(f, late);
  ASSERT_TRUE(r2.found());
  EXPECT_FALSE(r2.snap().nodes.at(0).lines.has_value());

  auto off = lines_config();
  off.line_budget_enabled = false;
  EXPECT_FALSE(walk(lines_fixture(), off).snap().nodes.at(0).lines.has_value());
}

TEST(A11yNodes, OneLineTextGetsNoLines) {
  json f = lines_fixture();
  f["apps"][0]["element"]["children"][0]["children"][0]["lines"]["starts"] = {0};
  auto r = walk(f, lines_config());
  EXPECT_FALSE(r.snap().nodes.at(0).lines.has_value());
}

TEST(A11yNodes, FirstParameterizedFailureWarnsOnceAcrossWalks) {
  reset_line_failure_warning_for_tests();
  auto logs = LogCapture::install();
  json extra = {{"fail", {"AXLineForIndex"}}};
  walk(lines_fixture(extra), lines_config());
  walk(lines_fixture(extra), lines_config());
  log::install(nullptr);
  EXPECT_EQ(logs->count(log::Level::warn,
                        "lines: AXUIElementCopyParameterizedAttributeValue(AXLineForIndex) failed status=-25200 \u2014 "
                        "first failure (further failures suppressed); search highlights will fall back to paragraph "
                        "bbox on this app"),
            1u);
}

TEST(A11yNodes, StoredFormHasTheFieldsInOrder) {
  AccessibilityNode n;
  n.role = "AXButton";
  n.text = "OK";
  auto j = to_json(n);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"role",
                                         "text",
                                         "depth",
                                         "bounds",
                                         "on_screen",
                                         "lines",
                                         "automation_id",
                                         "class_name",
                                         "value",
                                         "help_text",
                                         "url",
                                         "placeholder",
                                         "role_description",
                                         "subrole",
                                         "is_enabled",
                                         "is_focused",
                                         "is_selected",
                                         "is_expanded",
                                         "is_password",
                                         "is_keyboard_focusable",
                                         "accelerator_key",
                                         "access_key"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["bounds"].is_null());
}

}  // namespace
}  // namespace vistrel::a11y
