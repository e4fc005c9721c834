// The tree walk over scripted trees on a virtual clock.
#include "vistrel/a11y/tree/walk.hpp"

#include <gtest/gtest.h>

#include "vistrel/a11y/platform/scripted.hpp"
#include "vistrel/testing/matchers.hpp"

#include "support.hpp"

using vistrel::testing::IsOk;

namespace vistrel::a11y {
namespace {

using namespace testing;
using namespace std::chrono_literals;

json window(std::string title, std::vector<json> children, json attrs = json::object()) {
  attrs["AXTitle"] = std::move(title);
  return el("AXWindow", std::move(attrs), std::move(children), {{"id", "win"}});
}

// An application whose focused window is `win`.
json app_with(int pid, std::string name, json win) {
  return app(pid, std::move(name), el("AXApplication", {{"AXFocusedWindow", {{"ref", "win"}}}}, {std::move(win)}));
}

json single(std::string name, json win) {
  const int pid = fresh_pid();
  return fixture({app_with(pid, std::move(name), std::move(win))}, pid);
}

TEST(A11yWalk, AddressFieldThreeLevelsDownIsTheBrowserUrl) {
  auto field = el("AXTextField", {{"AXValue", "example.com/docs"}});
  auto w = window("Docs", {el("AXGroup", {}, {el("AXGroup", {}, {el("AXToolbar", {}, {}), field})})});
  auto r = walk(single("Google Chrome", w));
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.snap().app_name, "Google Chrome");
  EXPECT_EQ(r.snap().window_name, "Docs");
  EXPECT_EQ(r.snap().browser_url, "example.com/docs");
  EXPECT_FALSE(r.snap().document_path.has_value());
}

TEST(A11yWalk, PrivateWindowsAreSkipped) {
  struct Case {
    std::string title;
    json attrs;
  };
  const std::vector<Case> cases = {
      {"Work", {{"AXIdentifier", "Main-PRIVATE-window"}}},        // by identifier, any case
      {"New Incognito Tab - Chrome", json::object()},             // group A
      {"Accueil \u2014 Navigation priv\u00e9e", json::object()},  // group B
      {"NAVIGATION PRIV\u00c9E", json::object()},                 // group B after lower-casing
      {"\u30b7\u30fc\u30af\u30ec\u30c3\u30c8 \u30a6\u30a3\u30f3\u30c9\u30a6", json::object()},  // group C as read
  };
  for (const auto& c : cases) {
    auto r = walk(single("Firefox", window(c.title, {text_el("secret")}, c.attrs)));
    EXPECT_EQ(r.skipped(), ExclusionReason::PrivateBrowsing) << c.title;
  }
  // Half-width katakana is another spelling: not private. Neither is the bare word "Private".
  for (std::string title : {"\uff7c\uff70\uff78\uff9a\uff6f\uff84", "Private"}) {
    EXPECT_TRUE(walk(single("Firefox", window(title, {text_el("x")}))).found()) << title;
  }
  TreeWalkerConfig off;
  off.ignore_private_windows = false;
  EXPECT_TRUE(walk(single("Firefox", window("New Incognito Tab", {text_el("x")})), off).found());
}

TEST(A11yWalk, ExcludedAppIsSkippedBeforeAnyWindowIsRead) {
  const int pid = fresh_pid();
  auto f = fixture({app(pid, "1Password 7", el("AXApplication", {}, {}, {{"fail", {"AXFocusedWindow"}}}))}, pid);
  TreeWalkerConfig off;
  off.ignore_private_windows = false;
  EXPECT_EQ(walk(f).skipped(), ExclusionReason::ExcludedApp);
  EXPECT_EQ(walk(f, off).skipped(), ExclusionReason::ExcludedApp);
  const int pid2 = fresh_pid();
  EXPECT_TRUE(walk(fixture({app_with(pid2, "Keychain", window("k", {text_el("x")}))}, pid2)).found());
}

TEST(A11yWalk, SheetInWindowsListIsWalkedWhenNoFocusedOrMainWindow) {
  const int pid = fresh_pid();
  auto sheet = el("AXSheet", {{"AXTitle", "Save"}}, {text_el("Save changes?")}, {{"id", "sheet"}});
  auto a = app(pid, "TextEdit",
               el("AXApplication", {{"AXWindows", json::array({{{"ref", "other"}}, {{"ref", "sheet"}}})}},
                  {el("AXGroup", {}, {}, {{"id", "other"}}), sheet}));
  auto r = walk(fixture({a}, pid));
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.snap().window_name, "Save");
  EXPECT_EQ(r.snap().text, "Save changes?");
}

TEST(A11yWalk, NoFocusedApplicationFallsBackToTheActiveOneOrIsNotFound) {
  const int pid = fresh_pid();
  auto a = app_with(pid, "Notes", window("n", {text_el("hello")}));
  auto r = walk(fixture({a}, 0));  // the system names no focused app; the active one is used
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.snap().app_name, "Notes");
  a["active"] = false;
  EXPECT_TRUE(std::holds_alternative<WalkNotFound>(walk(fixture({a}, 0)).outcome));
  // An app without any window.
  const int pid2 = fresh_pid();
  EXPECT_TRUE(std::holds_alternative<WalkNotFound>(walk(fixture({app(pid2, "Daemon", json())}, pid2)).outcome));
}

TEST(A11yWalk, IgnoredAndIncludedPatterns) {
  TreeWalkerConfig ignore;
  ignore.ignored_windows = {"bank"};
  EXPECT_EQ(walk(single("Safari", window("My BANK account", {text_el("x")})), ignore).skipped(),
            ExclusionReason::IgnoredWindow);
  // Matched by the app name before any window is read (the app has none).
  const int pid = fresh_pid();
  EXPECT_EQ(walk(fixture({app(pid, "Bank Manager", json())}, pid), ignore).skipped(), ExclusionReason::IgnoredWindow);

  TreeWalkerConfig include;
  include.included_windows = {"slack::#general"};
  EXPECT_EQ(walk(single("Slack", window("#random", {text_el("x")})), include).skipped(), ExclusionReason::NotIncluded);
  EXPECT_TRUE(walk(single("Slack", window("#general", {text_el("x")})), include).found());
  EXPECT_TRUE(walk(single("Notes", window("anything", {text_el("x")})), include).found());
}

TEST(A11yWalk, NodeLimitOneVisitsOnlyTheWindow) {
  TreeWalkerConfig c;
  c.max_nodes_override = 1;
  auto r = walk(single("Notes", window("n", {text_el("a"), text_el("b")})), c);
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.snap().node_count, 1u);
  EXPECT_TRUE(r.snap().nodes.empty());
  EXPECT_TRUE(r.snap().truncated);
  EXPECT_EQ(r.snap().truncation_reason, 2);
}

TEST(A11yWalk, PauseAndLatencyUseUpTheTimeLimit) {
  // The app accepts the full-tree request, so the walk pauses 150 ms; the limit is 100 ms.
  const int pid = fresh_pid();
  auto w = window("n", {text_el("a")});
  auto a = app(pid, "Notes",
               el("AXApplication", {{"AXFocusedWindow", {{"ref", "win"}}}}, {w},
                  {{"settable", {"AXManualAccessibility", "AXEnhancedUserInterface"}}}));
  TreeWalkerConfig c;
  c.walk_timeout_override = 100ms;
  auto r = walk(fixture({a}, pid), c);
  ASSERT_TRUE(r.found());
  EXPECT_TRUE(r.snap().truncated);
  EXPECT_EQ(r.snap().truncation_reason, 1);
  EXPECT_TRUE(r.snap().text.empty());
  EXPECT_TRUE(r.snap().nodes.empty());
  EXPECT_GE(r.snap().walk_duration, 150ms);

  // Slow attribute reads: each element costs 30 ms of the 100 ms limit.
  json f = single("Notes", window("n", {text_el("a"), text_el("b"), text_el("c"), text_el("d")}));
  f["latency_ms"] = {{"AXRole", 30.0}};
  auto slow = walk(f, c);
  ASSERT_TRUE(slow.found());
  EXPECT_EQ(slow.snap().truncation_reason, 1);
  EXPECT_LT(slow.snap().nodes.size(), 4u);
}

TEST(A11yWalk, StoppedAppUsesUpTheTimeLimit) {
  // What the platform still knows of a stopped app (its window) answers; everything else times out.
  const int pid = fresh_pid();
  auto w = el("AXWindow", {{"AXTitle", "n"}}, {text_el("a"), text_el("b")},
              {{"id", "win"}, {"cached", {"AXRole", "AXTitle"}}});
  json f = fixture(
      {app(pid, "Zenity",
           el("AXApplication", {{"AXFocusedWindow", {{"ref", "win"}}}}, {w}, {{"cached", {"AXFocusedWindow"}}}))},
      pid);
  f["apps"][0]["stopped"] = true;
  TreeWalkerConfig c;
  c.walk_timeout_override = 200ms;
  c.messaging_timeout = 0.25f;
  auto r = walk(f, c);
  ASSERT_TRUE(r.found());
  EXPECT_TRUE(r.snap().truncated);
  EXPECT_EQ(r.snap().truncation_reason, 1);
  EXPECT_TRUE(r.snap().nodes.empty());
}

TEST(A11yWalk, DeadElementsAndTimedOutReadsAreAbsent) {
  // The app dies 25 ms in, while the first text's value takes 30 ms: the elements after it are
  // lost, and the walk ends normally with what it had.
  auto first = el("AXStaticText", {{"AXValue", "a"}}, {}, {{"latency_ms", {{"AXValue", 30.0}}}});
  json f = single("Notes", window("n", {first, text_el("b"), text_el("c"), text_el("d")}));
  f["apps"][0]["dies_at_ms"] = 25.0;
  auto dying = walk(f);
  ASSERT_TRUE(dying.found());
  EXPECT_FALSE(dying.snap().truncated);
  EXPECT_EQ(dying.snap().text, "a");

  // A gone subtree, a failing value and a value that times out (charged its 0.25 s).
  auto gone = el("AXGroup", {}, {text_el("under gone")}, {{"gone", true}});
  auto failing = el("AXStaticText", {{"AXValue", "no"}, {"AXTitle", "title instead"}}, {}, {{"fail", {"AXValue"}}});
  auto slow = el("AXStaticText", {{"AXValue", "late"}}, {}, {{"timeout", {"AXValue"}}});
  TreeWalkerConfig c;
  c.walk_timeout_override = 1s;
  auto r = walk(single("Notes", window("n", {gone, failing, slow, text_el("kept")})), c);
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.snap().text, "title instead\nkept");
  EXPECT_GE(r.snap().walk_duration, 250ms);
  EXPECT_FALSE(r.snap().truncated);
}

TEST(A11yWalk, SkippedSubtreesAreNeverEntered) {
  auto w = window("n", {el("AXScrollBar", {}, {text_el("scroll")}), el("AXMenu", {}, {text_el("menu")}),
                        el("AXSecureTextField", {{"AXValue", "hunter2"}}), text_el("visible")});
  auto r = walk(single("Notes", w));
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.snap().text, "visible");
  ASSERT_EQ(r.snap().nodes.size(), 1u);
  EXPECT_EQ(r.snap().node_count, 5u);  // window, three skipped roles, the text
}

TEST(A11yWalk, GroupValueGivesTextButNoNode) {
  auto r = walk(single("Notes", window("n", {el("AXGroup", {{"AXValue", "  group text  "}}), text_el("t")})));
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.snap().text, "group text\nt");
  ASSERT_EQ(r.snap().nodes.size(), 1u);
  EXPECT_EQ(r.snap().nodes[0].role, "AXStaticText");
}

TEST(A11yWalk, DepthRestartsBelowAWebArea) {
  TreeWalkerConfig c;
  c.max_depth = 3;
  // window 0, group 1, web area 2, then 0, 1, 2 below it.
  auto deep = el("AXGroup", {}, {el("AXGroup", {}, {text_el("deep")})});
  auto w = window("n", {el("AXGroup", {},
                           {el("AXWebArea", {}, {deep}), el("AXGroup", {}, {el("AXGroup", {}, {text_el("lost")})})})});
  auto r = walk(single("Notes", w), c);
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.snap().text, "deep");
  EXPECT_EQ(r.snap().max_depth_reached, 2u);
}

TEST(A11yWalk, PopupWebAreaMatchingAnIgnoredPatternSkipsTheCapture) {
  TreeWalkerConfig c;
  c.ignored_windows = {"vault popup"};
  auto w = window("Page", {el("AXWebArea", {{"AXTitle", "Vault Popup"}}, {text_el("pw")})});
  EXPECT_EQ(walk(single("Safari", w), c).skipped(), ExclusionReason::IgnoredWindow);
  auto by_url = window("Page", {el("AXWebArea", {{"AXURL", "chrome-extension://x/vault popup.html"}})});
  EXPECT_EQ(walk(single("Safari", by_url), c).skipped(), ExclusionReason::IgnoredWindow);
}

// An editor window: a web area, 20 nested groups, then the terminal list holding the focused text.
json editor(bool terminal_focused) {
  json inner =
      el("AXList", {},
         {el("AXTextArea", {{"AXValue", "$ ls -la"}, {"AXDescription", "Terminal 2, zsh"}}, {}, {{"id", "term"}})});
  for (int i = 0; i < 20; ++i) inner = el("AXGroup", {}, {inner});
  auto explorer = el("AXButton", {{"AXTitle", "Explorer"}}, {}, {{"id", "explorer"}});
  auto w = window("main.rs \u2014 project", {el("AXWebArea", {}, {explorer, inner})});
  const int pid = fresh_pid();
  json appel = el("AXApplication",
                  {{"AXFocusedWindow", {{"ref", "win"}}},
                   {"AXFocusedUIElement", {{"ref", terminal_focused ? "term" : "explorer"}}}},
                  {w});
  return fixture({app(pid, "Code - Insiders", appel)}, pid);
}

TEST(A11yWalk, EditorTerminalFocusRestrictsTheWalkToTheTerminal) {
  auto in_term = walk(editor(true));
  ASSERT_TRUE(in_term.found());
  EXPECT_EQ(in_term.snap().window_name, "Terminal - zsh");
  EXPECT_EQ(in_term.snap().text, "$ ls -la");
  ASSERT_EQ(in_term.snap().nodes.size(), 1u);
  EXPECT_EQ(in_term.snap().nodes[0].role, "AXTextArea");

  auto outside = walk(editor(false));
  ASSERT_TRUE(outside.found());
  EXPECT_EQ(outside.snap().window_name, "main.rs \u2014 project");
  EXPECT_EQ(outside.snap().text, "Explorer");  // the terminal list is skipped
}

TEST(A11yWalk, TextCutNeverSplitsACharacter) {
  TreeWalkerConfig c;
  c.max_text_bytes = 5;  // "abcé" is 5 bytes
  EXPECT_EQ(walk(single("Notes", window("n", {text_el("abc\u00e9")})), c).snap().text, "abc\u00e9");
  c.max_text_bytes = 4;
  auto r = walk(single("Notes", window("n", {text_el("abc\u00e9")})), c);
  EXPECT_EQ(r.snap().text, "abc");
  EXPECT_EQ(r.snap().content_hash, content_hash("abc"));
}

TEST(A11yWalk, NodeRecordsCarryTextValueAndInteractiveFlags) {
  auto f =
      window("n", {el("AXTextField", {{"AXValue", " typed "}, {"AXEnabled", true}, {"AXPlaceholderValue", "Name"}}),
                   el("AXStaticText", {{"AXValue", ""}, {"AXTitle", "Title text"}, {"AXEnabled", true}}),
                   el("AXButton", {{"AXTitle", ""}, {"AXDescription", "Close"}}),
                   el("AXButton", {{"AXTitle", 7}})});  // mistyped: no node
  auto r = walk(single("Notes", f));
  ASSERT_TRUE(r.found());
  const auto& n = r.snap().nodes;
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].text, "typed");
  EXPECT_EQ(n[0].value, "typed");
  EXPECT_EQ(n[0].placeholder, "Name");
  EXPECT_EQ(n[0].is_enabled, true);
  EXPECT_EQ(n[1].text, "Title text");
  EXPECT_FALSE(n[1].value.has_value());
  EXPECT_FALSE(n[1].is_enabled.has_value());  // not an interactive role
  EXPECT_EQ(n[2].text, "Close");
  EXPECT_EQ(r.snap().text, "typed\nTitle text\nClose");
}

TEST(A11yWalk, NodeUrlsComeOnlyWithInteractiveRoles) {
  struct Row {
    const char* role;
    bool gets_url;
  };
  const std::vector<Row> rows = {{"AXLink", true},  {"AXButton", true},      {"AXMenuItem", true},
                                 {"AXCell", false}, {"AXStaticText", false}, {"AXHeading", false}};
  std::vector<json> children;
  for (const auto& r : rows) {
    children.push_back(el(r.role, {{"AXTitle", r.role}, {"AXURL", std::string("https://example.com/") + r.role}}));
  }
  auto w = walk(single("Notes", window("n", children)));
  ASSERT_TRUE(w.found());
  const auto& nodes = w.snap().nodes;
  ASSERT_EQ(nodes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].gets_url) {
      EXPECT_EQ(nodes[i].url, std::string("https://example.com/") + rows[i].role);
    } else {
      EXPECT_FALSE(nodes[i].url.has_value()) << rows[i].role;
    }
  }
}

TEST(A11yWalk, IgnoredUrlFilterSkipsMatchingHosts) {
  auto f = single("Google Chrome", window("Mail", {text_el("x")}, {{"AXDocument", "https://mail.example.com/inbox"}}));
  auto clock = virtual_clock();
  auto inner = std::make_shared<AxTreeWalker>(TreeWalkerConfig{}, platform_of(f, clock), clock);
  IgnoredUrlFilter hit(inner, {"example.com"});
  auto r = hit.walk_focused_window();
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(std::holds_alternative<WalkSkipped>(*r));
  EXPECT_EQ(std::get<WalkSkipped>(*r).reason, ExclusionReason::IgnoredUrl);
  IgnoredUrlFilter miss(inner, {"ample.com"});
  auto r2 = miss.walk_focused_window();
  ASSERT_THAT(r2, IsOk());
  EXPECT_TRUE(std::holds_alternative<WalkFound>(*r2));
}

TEST(A11yWalk, FocusTimelineChangesTheFocusedApp) {
  const int a = fresh_pid(), b = fresh_pid();
  json f = fixture({app_with(a, "Notes", window("one", {text_el("first")})),
                    app(b, "Mail",
                        el("AXApplication", {{"AXFocusedWindow", {{"ref", "w2"}}}},
                           {el("AXWindow", {{"AXTitle", "two"}}, {text_el("second")}, {{"id", "w2"}})}),
                        false)},
                   a);
  f["timeline"] = json::array({{{"at_ms", 500}, {"focus", b}}});
  auto clock = virtual_clock();
  auto p = platform_of(f, clock);
  AxTreeWalker w(TreeWalkerConfig{}, p, clock);
  EXPECT_EQ(std::get<WalkFound>(*w.walk_focused_window()).snapshot.app_name, "Notes");
  clock->advance(600ms);
  EXPECT_EQ(std::get<WalkFound>(*w.walk_focused_window()).snapshot.app_name, "Mail");
}

TEST(A11yScripted, BadFixturesNameFileLineAndColumn) {
  struct Case {
    std::string text;
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"{\"apps\": [", "line 1:"},
      {"{\"apps\": [], \"apps\": []}", "duplicate"},
      {"{\"apps\": [{\"pid\": 1, \"element\": {\"attributes\": {\"AXRole\": null}}}]}", "unknown attribute type"},
      {"{\"apps\": [{\"pid\": 1, \"element\": {\"attributes\": {\"AXSize\": {\"w\": 1}}}}]}", "unknown attribute type"},
      {"{\"apps\": [{\"pid\": 1,\n \"element\": {\"children\": [1]}}]}", "line 2:"},
      {"{\"apps\": [{\"pid\": 1, \"name\": \"\xff\"}]}", "line 1:"},
      {"{\"apps\": [{\"pid\": 1, \"element\": {\"attributes\": {\"AXParent\": {\"ref\": \"nope\"}}}}]}",
       "unknown element id"},
  };
  for (const auto& c : cases) {
    auto p = make_scripted_platform_from_text(c.text, "bad.json", virtual_clock());
    ASSERT_FALSE(p.has_value()) << c.text;
    const std::string msg = p.error().to_string();
    EXPECT_TRUE(msg.starts_with("bad.json: line ")) << msg;
    EXPECT_NE(msg.find(c.needle), std::string::npos) << msg;
  }
}

TEST(A11yScripted, ObserverDeliversTimelineNotifications) {
  const int pid = fresh_pid();
  json f = fixture({app_with(pid, "Notes", window("n", {}))}, pid);
  f["timeline"] =
      json::array({{{"at_ms", 50}, {"notification", "AXFocusedWindowChanged"}, {"pid", pid}, {"element", "win"}},
                   {{"at_ms", 80}, {"notification", "AXTitleChanged"}, {"pid", pid}}});
  auto clock = virtual_clock();
  auto p = platform_of(f, clock);
  std::vector<std::string> seen;
  auto obs = p->create_observer(pid, [&](const AxElement& e, std::string_view n) {
    seen.push_back(std::string(n) + ":" + p->read_string(e, "AXRole").value_or("?"));
  });
  ASSERT_THAT(obs, IsOk());
  (*obs)->add_notification(p->application(pid), "AXFocusedWindowChanged");
  (*obs)->run_for(30ms);
  EXPECT_TRUE(seen.empty());
  (*obs)->run_for(100ms);
  EXPECT_EQ(seen, std::vector<std::string>{"AXFocusedWindowChanged:AXWindow"});
}

}  // namespace
}  // namespace vistrel::a11y
