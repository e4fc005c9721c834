// Capture triggers: labels, routing by position, coalescing and the switch hold.
#include <limits>

#include <gtest/gtest.h>

#include "vistrel/engine/capture/capture_trigger.hpp"

using namespace vistrel::engine;
using namespace std::chrono_literals;
using K = CaptureTriggerKind;

namespace {
TriggerMessage msg(std::uint64_t id, CaptureTrigger t) { return TriggerMessage{id, std::move(t)}; }
}  // namespace

TEST(CaptureTriggers, LabelsPrioritiesAndClasses) {
  struct Row {
    K kind;
    std::string_view label;
    int priority;
    bool checkpoint;
  };
  const Row rows[] = {{K::AppSwitch, "app_switch", 2, true},
                      {K::WindowFocus, "window_focus", 2, true},
                      {K::Click, "click", 1, false},
                      {K::TypingPause, "typing_pause", 2, true},
                      {K::ScrollStop, "scroll_stop", 2, true},
                      {K::KeyPress, "key_press", 2, true},
                      {K::Clipboard, "clipboard", 2, true},
                      {K::VisualChange, "visual_change", 1, false},
                      {K::Idle, "idle", 2, false},
                      {K::Manual, "manual", 2, true}};
  for (const auto& r : rows) {
    auto t = CaptureTrigger::of(r.kind);
    EXPECT_EQ(t.label(), r.label);
    EXPECT_EQ(t.priority(), r.priority) << r.label;
    EXPECT_EQ(t.is_checkpoint(), r.checkpoint) << r.label;
    EXPECT_EQ(t.is_input(), static_cast<int>(r.kind) <= 6) << r.label;
  }
}

TEST(CaptureTriggers, RoutingByPosition) {
  const auto left = monitor_rect(0, 0, 1920, 1080), right = monitor_rect(1920, 0, 1920, 1080);
  const std::vector<MonitorRect> rects{left, right};
  EXPECT_TRUE(trigger_applies_to_monitor(rects, left, CaptureTrigger::click_at(100, 100)));
  EXPECT_FALSE(trigger_applies_to_monitor(rects, left, CaptureTrigger::click_at(2000, 100)));   // the other monitor's
  EXPECT_TRUE(trigger_applies_to_monitor(rects, left, CaptureTrigger::click_at(1920 * 3, 5)));  // outside all: everyone
  EXPECT_TRUE(trigger_applies_to_monitor(rects, right, CaptureTrigger::click_at(1920, 0)));     // half-open edges
  EXPECT_FALSE(trigger_applies_to_monitor(rects, left, CaptureTrigger::click_at(1920, 0)));
  EXPECT_TRUE(trigger_applies_to_monitor(rects, right, CaptureTrigger::app_switch("Safari")));  // no position
  EXPECT_TRUE(trigger_applies_to_monitor({}, left, CaptureTrigger::click_at(5000, 5000)));
  const auto huge = monitor_rect(std::numeric_limits<std::int32_t>::max() - 5, 0, 100, 100);
  EXPECT_EQ(huge.right, std::numeric_limits<std::int32_t>::max());
}

TEST(CaptureTriggers, CoalescingKeepsTheLastOfTheHighestPriority) {
  auto c = coalesce_triggers({msg(1, CaptureTrigger::click_at(1, 1)), msg(2, CaptureTrigger::of(K::KeyPress)),
                              msg(3, CaptureTrigger::click_at(2, 2))});
  ASSERT_TRUE(c.trigger);
  EXPECT_EQ(c.trigger->kind, K::KeyPress);
  EXPECT_EQ(c.ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(coalesce_triggers({msg(1, CaptureTrigger::of(K::TypingPause)), msg(2, CaptureTrigger::of(K::KeyPress))})
                .trigger->kind,
            K::KeyPress);
  EXPECT_EQ(coalesce_triggers({msg(1, CaptureTrigger::click_at(0, 0)), msg(2, CaptureTrigger::of(K::VisualChange))})
                .trigger->kind,
            K::VisualChange);
  TriggerMessage no_id{std::nullopt, CaptureTrigger::of(K::Idle)};
  EXPECT_TRUE(coalesce_triggers({no_id}).ids.empty());
  EXPECT_FALSE(coalesce_triggers({}).trigger);
}

TEST(CaptureTriggers, SwitchHold) {
  const vistrel::runtime::Instant t0{std::chrono::hours(1)};
  // An app switch is held for 500 ms.
  auto a = apply_switch_hold(std::nullopt, CaptureTrigger::app_switch("A"), {1}, t0);
  EXPECT_FALSE(a.trigger);
  ASSERT_TRUE(a.held);
  EXPECT_EQ(a.held->due, t0 + 500ms);
  auto early = apply_switch_hold(a.held, std::nullopt, {}, t0 + 499ms);
  EXPECT_FALSE(early.trigger);
  // A second switch 300 ms later supersedes it and is held from its own arrival.
  auto b = apply_switch_hold(a.held, CaptureTrigger::app_switch("B"), {2}, t0 + 300ms);
  ASSERT_TRUE(b.superseded);
  EXPECT_EQ(*b.superseded, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(b.held->due, t0 + 800ms);
  auto due = apply_switch_hold(b.held, std::nullopt, {}, t0 + 800ms);
  ASSERT_TRUE(due.trigger);
  EXPECT_EQ(due.trigger->app_name, "B");
  EXPECT_EQ(due.ids, (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(due.held);
  // A click 100 ms after a switch releases the switch at once with both ids.
  auto c = apply_switch_hold(a.held, CaptureTrigger::click_at(0, 0), {5}, t0 + 100ms);
  ASSERT_TRUE(c.trigger);
  EXPECT_EQ(c.trigger->kind, K::AppSwitch);
  EXPECT_EQ(c.ids, (std::vector<std::uint64_t>{1, 5}));
  EXPECT_FALSE(c.held);
  // Without a held switch another trigger goes straight through.
  auto d = apply_switch_hold(std::nullopt, CaptureTrigger::of(K::KeyPress), {9}, t0);
  EXPECT_EQ(d.trigger->kind, K::KeyPress);
}
