// The meeting-app scan on the scripted accessibility backend: rule kinds and their signal texts,
// the walk's limits, discovery of targets (by name and through browser windows), the ignore
// terms and the calendar check.
#include "vistrel/engine/meetings/detector/scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "support.hpp"

namespace vistrel::engine::meetings::detector {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// A chain of `depth` groups under a window, the innermost holding `leaf`: the leaf sits at depth
// depth + 1 (the window is depth 0).
json chain(std::size_t depth, json leaf) {
  json n = std::move(leaf);
  for (std::size_t i = 0; i < depth; ++i) n = node("AXGroup", std::nullopt, {n});
  return window("w", {n});
}

MeetingAppProfile custom(std::vector<MeetingUiRule> rules, std::uint32_t threshold = 1) {
  MeetingAppProfile p;
  p.rules = std::move(rules);
  p.signal_threshold = threshold;
  return p;
}

TEST(MeetingScan, RulesLimitsAndFailuresGiveTheirSignals) {
  struct Case {
    std::string name;
    std::size_t profile;  // index into the real table, or kCustom
    std::optional<MeetingAppProfile> custom_profile;
    json app_extra;
    std::vector<json> windows;
    std::vector<std::string> signals;
    bool in_call;
  };
  const json ident_empty_dom = {{"AXIdentifier", ""}, {"AXDOMIdentifier", "HANGUP-Button"}};
  std::vector<Case> cases = {
      {"automation_id ignores ASCII case",
       0,
       {},
       {},
       {window("Teams", {node("AXGroup", std::nullopt, {}, {{"AXIdentifier", "HangUp-Button"}})})},
       {"automation_id=hangup-button"},
       true},
      {"empty AXIdentifier falls back to AXDOMIdentifier",
       0,
       {},
       {},
       {window("Teams", {node("AXGroup", std::nullopt, {}, ident_empty_dom)})},
       {"automation_id=hangup-button"},
       true},
      {"automation_id needs the whole identifier",
       0,
       {},
       {},
       {window("Teams", {node("AXGroup", std::nullopt, {}, {{"AXIdentifier", "hangup-button-2"}})})},
       {},
       false},
      {"automation_id_contains on the identifier",
       1,
       {},
       {},
       {window("z", {node("AXGroup", std::nullopt, {}, {{"AXIdentifier", "btnLeaveMeeting"}})})},
       {"automation_id_contains=leave"},
       true},
      {"keyboard_shortcut in the description",
       0,
       {},
       {},
       {window("t", {node("AXGroup", std::nullopt, {}, {{"AXDescription", "Hang up (CTRL+SHIFT+H)"}})})},
       {"shortcut=Ctrl+Shift+H"},
       true},
      {"three-code-point shortcut",
       0,
       {},
       {},
       {window("t", {node("AXGroup", "End (\u2318\u21E7h)")})},
       {"shortcut=\u2318\u21E7H"},
       true},
      {"role_match Hang Up, and the name rule on the same node",
       8,
       {},
       {},
       {window("s", {node("AXButton", "Hang Up")})},
       {"role_match=AXButton:hang up (Hang Up)", "name_contains=Hang Up (Hang Up)"},
       true},
      {"role_match label falls back to the description",
       11,
       {},
       {},
       {window("o", {node("AXButton", std::nullopt, {}, {{"AXDescription", "Leave"}})})},
       {"role_match=AXButton:leave (Leave)"},
       true},
      {"the Button rules never match an AX role",
       9,
       {},
       {},
       {window("w", {node("AXButton", "End call")})},
       {"role_match=AXButton:end call (End call)", "name_contains=End call (End call)"},
       true},
      {"role compared exactly", 11, {}, {}, {window("o", {node("AXButtonX", "Leave")})}, {}, false},
      {"Discord: one Disconnect button gives two signals",
       6,
       {},
       {},
       {window("d", {node("AXButton", "Disconnect")})},
       {"role_match=AXButton:Disconnect (Disconnect)", "name_contains=Disconnect (Disconnect)"},
       true},
      {"Discord: a repeated signal counts once",
       6,
       {},
       {},
       {window("d", {node("AXMenuBarItem", "Mute"), node("AXMenuBarItem", "Mute")})},
       {"menu_bar_item=Mute (Mute)"},
       false},
      {"menu_bar_item needs the menu-bar role", 6, {}, {}, {window("d", {node("AXMenuItem", "Mute")})}, {}, false},
      {"menu_item_id: the lower-cased identifier equals the text",
       0,
       custom({MeetingUiRule(RuleKind::menu_item_id, "end-call")}),
       {},
       {window("m", {node("AXMenuItem", std::nullopt, {}, {{"AXIdentifier", "End-Call"}}),
                     node("AXButton", std::nullopt, {}, {{"AXIdentifier", "end-call"}})})},
       {"menu_item_id=end-call"},
       true},
      {"window_title on the window",
       1,
       {},
       {},
       {window("Zoom Meeting")},
       {"window_title=Zoom Meeting (Zoom Meeting)"},
       true},
      {"depth 24 is visited",
       0,
       custom({MeetingUiRule(RuleKind::name_contains, "deep")}),
       {},
       {chain(23, node("AXButton", "Deep"))},
       {"name_contains=deep (Deep)"},
       true},
      {"depth 25 is not",
       0,
       custom({MeetingUiRule(RuleKind::name_contains, "deep")}),
       {},
       {chain(24, node("AXButton", "Deep"))},
       {},
       false},
      {"no descent into a list",
       11,
       {},
       {},
       {window("o", {node("AXList", std::nullopt, {node("AXButton", "Leave")})})},
       {},
       false},
      {"an unreadable role skips the subtree",
       11,
       {},
       {},
       {window("o", {node("AXGroup", std::nullopt, {node("AXButton", "Leave")}, {}, {{"fail", {"AXRole"}}})})},
       {},
       false},
      {"a title that is no string is absent",
       11,
       {},
       {},
       {window("o", {node("AXButton", std::nullopt, {}, {{"AXTitle", true}})})},
       {},
       false},
      {"unreadable windows: no signals", 1, {}, {{"fail", {"AXChildren"}}}, {window("Zoom Meeting")}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<runtime::VirtualClock>();
    auto ax = platform_of_apps({app(100, "App", c.windows, c.app_extra)}, clock);
    std::vector<MeetingAppProfile> profiles =
        c.custom_profile ? std::vector<MeetingAppProfile>{*c.custom_profile} : meeting_app_profiles();
    const std::size_t index = c.custom_profile ? 0 : c.profile;
    auto entries =
        scan_meeting_targets(*ax, *clock, {MeetingScanTarget("App", std::nullopt, index, 100)}, profiles, ScanLimits{});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0].signals, ElementsAreArray(c.signals));
    EXPECT_EQ(entries[0].signal_count, c.signals.size());
    EXPECT_EQ(entries[0].in_call, c.in_call);
    EXPECT_EQ(entries[0].app_name, "App");
    EXPECT_EQ(entries[0].profile_index, index);
  }
}

TEST(MeetingScan, SlowAppStopsAtTheBudgetWithWhatItFound) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  std::vector<json> kids = {node("AXMenuBarItem", "Mute")};
  for (int i = 0; i < 200; ++i) kids.push_back(node("AXGroup", "filler"));
  kids.push_back(node("AXButton", "Disconnect"));
  json latency = {{"AXRole", 100}, {"AXTitle", 100}, {"AXDescription", 100}, {"AXChildren", 100}};
  auto ax = platform_of_apps({app(7, "Discord", {window("d", kids)})}, clock, {{"latency_ms", latency}});
  vistrel::testing::ScopedLogCapture logs;
  const auto t0 = clock->now();
  auto entries = scan_meeting_targets(*ax, *clock, {MeetingScanTarget("Discord", std::nullopt, 6, 7)},
                                      meeting_app_profiles(), ScanLimits{});
  const auto spent = clock->now() - t0;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].signals, ElementsAreArray({"menu_bar_item=Mute (Mute)"}));
  EXPECT_FALSE(entries[0].in_call);
  // The budget is checked between nodes: at most one node's reads past it.
  EXPECT_GE(spent, 5s);
  EXPECT_LE(spent, 5s + 400ms);
}

TEST(MeetingScan, StoppedAppIsCutByTheBudgetAndOtherTargetsStillRun) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  std::vector<json> kids;
  for (int i = 0; i < 100; ++i) kids.push_back(node("AXGroup", "x"));
  // Stopped: every read waits for its time-out; only what the backend cached still answers.
  json w = window("w", kids);
  w["cached"] = {"AXRole", "AXTitle", "AXChildren"};
  json stopped = app(8, "zoom", {w}, {{"cached", {"AXChildren"}}});
  stopped["stopped"] = true;
  auto ax = platform_of_apps({stopped, app(9, "Zoom Workplace", {window("Zoom Meeting")})}, clock);
  const auto t0 = clock->now();
  auto entries = scan_meeting_targets(
      *ax, *clock,
      {MeetingScanTarget("zoom", std::nullopt, 1, 8), MeetingScanTarget("Zoom Workplace", std::nullopt, 1, 9)},
      meeting_app_profiles(), ScanLimits{});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].signals.empty());
  EXPECT_FALSE(entries[0].in_call);
  EXPECT_TRUE(entries[1].in_call);
  // 0.1 s per node: 100 nodes would take 10 s; the budget ends the walk at 5 s.
  EXPECT_GE(clock->now() - t0, 5s);
  EXPECT_LE(clock->now() - t0, 5s + 200ms);
}

// A backend that throws for one app costs that app its signals, not the scan.
TEST(MeetingScan, AThrowingBackendIsCaughtAtTheTarget) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  SwitchPlatform ax;
  ax.use(platform_of_apps(
      {app(8, "zoom", {window("Zoom Meeting")}), app(9, "Zoom Workplace", {window("Zoom Meeting")})}, clock));
  ax.throw_on_lists_of(8);
  vistrel::testing::ScopedLogCapture logs;
  auto entries = scan_meeting_targets(
      ax, *clock,
      {MeetingScanTarget("zoom", std::nullopt, 1, 8), MeetingScanTarget("Zoom Workplace", std::nullopt, 1, 9)},
      meeting_app_profiles(), ScanLimits{});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].signals.empty());
  EXPECT_FALSE(entries[0].in_call);
  EXPECT_TRUE(entries[1].in_call);
  EXPECT_TRUE(logs->contains("meeting scanner: AX walk panicked for pid 8 (zoom): backend fault"));
}

TEST(MeetingScan, DiscoveryByNameAndThroughBrowserWindows) {
  auto doc = [](std::string url, std::string title = "page") {
    json w = window(std::move(title));
    w["attributes"]["AXDocument"] = std::move(url);
    return w;
  };
  struct Case {
    std::string name;
    std::vector<json> apps;
    std::vector<MeetingScanTarget> expected;
  };
  const std::vector<Case> cases = {
      {"names, folded and case-blind; nameless apps skipped",
       {app(1, "Zoom", {}), app(2, "zoom.us", {}), app(3, std::nullopt, {}), app(4, "Google Meet", {}),
        app(5, "Microsoft-Teams", {})},
       {{"Zoom", std::nullopt, 1, 1},
        {"zoom.us", std::nullopt, 1, 2},
        {"Google Meet", std::nullopt, 11, 4},
        {"Microsoft-Teams", std::nullopt, 0, 5}}},
      {"a browser's document address",
       {app(10, "Google-chrome", {doc("https://meet.google.com/abc-defg-hij")})},
       {{"Google-chrome", std::nullopt, 2, 10}}},
      {"a title with a dotted pattern matches, an undotted one does not",
       {app(11, "Firefox", {window("Standup - meet.google.com")}),
        app(12, "Brave-browser", {window("Microsoft Teams")})},
       {{"Firefox", std::nullopt, 2, 11}}},
      {"\"arc\" inside a word is a browser",
       {app(13, "Searcher", {doc("https://teams.microsoft.com/l/meetup")})},
       {{"Searcher", std::nullopt, 0, 13}}},
      {"the earlier profile wins",
       {app(14, "Chromium", {doc("https://meet.jit.si/zoom.us/j/1")})},
       {{"Chromium", std::nullopt, 1, 14}}},
      {"a browser on another page and a stranger are no targets",
       {app(15, "Safari", {doc("https://example.org/")}), app(16, "Terminal", {})},
       {}},
      {"nothing running", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<runtime::VirtualClock>();
    auto ax = platform_of_apps(c.apps, clock);
    EXPECT_THAT(discover_meeting_targets(*ax, meeting_app_profiles()), ElementsAreArray(c.expected));
  }
}

TEST(MeetingScan, IgnoreTermsNameAppsDirectlyOrThroughTheirProfile) {
  const auto profiles = meeting_app_profiles();
  struct Case {
    std::string app;
    std::size_t profile;
    std::vector<std::string> terms;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"zoom.us", 1, {}, false},
      {"zoom.us", 1, {"  ZOOM  "}, true},
      {"zoom.us", 1, {"   "}, false},
      {"Google-chrome", 2, {"google chrome"}, true},
      {"Google-chrome", 2, {"google.com"}, true},  // in profile 2's url pattern
      {"Firefox", 7, {"discordapp"}, true},
      {"Slack", 3, {"teams"}, false},
      {"Microsoft Teams", 0, {"", "ms-teams"}, true},  // a process name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + " / " + (c.terms.empty() ? std::string("-") : c.terms.back()));
    EXPECT_EQ(is_ignored_meeting_app(c.app, profiles[c.profile], c.terms), c.ignored);
  }
}

TEST(MeetingScan, BrowserNamesAndCalendarEvents) {
  for (auto [name, browser] : std::vector<std::pair<std::string, bool>>{{"Google-chrome", true},
                                                                        {"Microsoft-edge", true},
                                                                        {"Brave-browser", true},
                                                                        {"zen_browser", true},
                                                                        {"Zoom", false},
                                                                        {"CHROME.EXE", true},
                                                                        {"notchrome.exe.bak", false}})
    EXPECT_EQ(is_browser_app(name), browser) << name;

  const auto now = db::parse_rfc3339("2024-05-01T12:00:00Z")->instant;
  struct Case {
    std::string name;
    std::vector<CalendarEventSignal> events;
    bool in_progress;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"covering", {{"a", "2024-05-01T11:30:00Z", "2024-05-01T12:30:00Z"}}, true},
      {"end equals now", {{"a", "2024-05-01T11:00:00Z", "2024-05-01T12:00:00Z"}}, true},
      {"start equals now, offset applied", {{"a", "2024-05-01T14:00:00+02:00", "2024-05-01T15:00:00+02:00"}}, true},
      {"space separator", {{"a", "2024-05-01 11:00:00Z", "2024-05-01 13:00:00z"}}, true},
      {"all-day", {{"a", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", {}, true}}, false},
      {"unparseable skipped", {{"a", "noon", "2024-05-01T13:00:00Z"}, {"b", "2024-05-01T11:00:00Z", "later"}}, false},
      {"ended a second ago", {{"a", "2024-05-01T11:00:00Z", "2024-05-01T11:59:59Z"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar_event_in_progress(c.events, now), c.in_progress) << c.name;
}

}  // namespace
}  // namespace vistrel::engine::meetings::detector
