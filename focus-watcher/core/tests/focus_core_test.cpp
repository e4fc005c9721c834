// The watcher in process over the scripted platform, with a hand-driven clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/focus_watcher/scripted.hpp"
#include "vistrel/focus_watcher/watcher.hpp"

namespace vistrel::focus_watcher {
namespace {

using Json = nlohmann::json;

class RecordingSink final : public EventSink {
 public:
  void write_event(std::string_view json) override { lines.emplace_back(json); }
  std::vector<Json> take() {
    std::vector<Json> out;
    for (const auto& l : lines) out.push_back(Json::parse(l));
    lines.clear();
    return out;
  }
  std::vector<std::string> lines;
};

constexpr std::int32_t kParent = 100;
constexpr std::int32_t kEditor = 200;
constexpr std::int32_t kBrowser = 300;

Json base_fixture() {
  return Json::parse(R"({
    "parent_pid": 100,
    "frontmost": 200,
    "applications": [
      {"pid": 100, "name": "Desktop", "focused": "p1"},
      {"pid": 200, "name": "Editor", "bundle_id": "org.example.editor", "focused": "e1"},
      {"pid": 300, "name": "Browser", "focused": "b1"}
    ],
    "windows": [
      {"ref": "p1", "id": 10, "frame": {"x": 0, "y": 0, "width": 50, "height": 50}, "title": "Desk"},
      {"ref": "e1", "id": 21, "frame": {"x": 10, "y": 20, "width": 300, "height": 200},
       "title": "notes.txt", "document": "file:///notes.txt", "fullscreen": true, "minimized": false},
      {"ref": "e2", "id": 22, "frame": {"x": 500, "y": 20, "width": 100, "height": 100}, "title": "other"},
      {"ref": "b1", "id": 31, "frame": {"x": 0, "y": 0, "width": 800, "height": 600}, "title": 7}
    ],
    "window_list": []
  })");
}

class FocusCoreTest : public ::testing::Test {
 protected:
  void make(const Json& fixture) {
    watcher.reset();  // its observer belongs to the old platform
    queued.clear();
    platform = std::make_unique<ScriptedFocusPlatform>(fixture);
    watcher = std::make_unique<Watcher>(*platform, sink, platform->parent_pid());
  }
  void start() {
    watcher->start([this](Notification n) { queued.push_back(std::move(n)); });
  }
  // The main loop's part: queued notifications reach the watcher in order.
  void pump() {
    while (!queued.empty()) {
      auto n = queued.front();
      queued.erase(queued.begin());
      watcher->notify(n);
    }
  }
  void activate(std::int32_t pid) {
    watcher->notify(Notification{Notification::Kind::ApplicationActivated, pid, 0, {}});
  }

  RecordingSink sink;
  std::unique_ptr<ScriptedFocusPlatform> platform;
  std::unique_ptr<Watcher> watcher;
  std::vector<Notification> queued;
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
};

TEST(FocusCommand, ParsesOnlyWellFormedCommands) {
  struct Case {
    const char* line;
    std::optional<Command> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"([{"cmd":"unwatch"}])", std::nullopt},
      {R"("unwatch")", std::nullopt},
      {R"({"cmd":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"cmd":"Unwatch"})", std::nullopt},
      {R"({"cmd":"explode"})", std::nullopt},
      {R"({"cmd":"unwatch"} x)", std::nullopt},
      {R"({"cmd":"unwatch","cmd":"unwatch"})", std::nullopt},  // duplicate key
      {R"({"cmd":"unwatch","extra":{"a":[1,2]}})", Unwatch{}},
      {R"({"cmd":"watch-rect","windowId":5})", std::nullopt},
      {R"({"cmd":"watch-rect","windowId":5,"rect":[0,0,1,1]})", std::nullopt},
      {R"({"cmd":"watch-rect","rect":{}})", std::nullopt},
      {R"({"cmd":"watch-rect","windowId":5.0,"rect":{}})", std::nullopt},
      {R"({"cmd":"watch-rect","windowId":"5","rect":{}})", std::nullopt},
      {R"({"cmd":"watch-rect","windowId":-1,"rect":{}})", std::nullopt},
      {R"({"cmd":"watch-rect","windowId":4294967296,"rect":{}})", std::nullopt},
      {R"({"cmd":"watch-rect","windowId":4294967295,"rect":{"x":1,"y":2,"width":3,"height":4}})",
       WatchRect{4294967295u, {1, 2, 3, 4}}},
      {R"({"cmd":"watch-rect","windowId":0,"rect":{"x":1.5,"y":"2","height":4}})", WatchRect{0, {1.5, 0, 0, 4}}},
      {R"({"cmd":"activate"})", std::nullopt},
      {R"({"cmd":"activate","pid":2147483648})", std::nullopt},
      {R"({"cmd":"activate","pid":1.0})", std::nullopt},
      {R"({"cmd":"activate","pid":-2147483648})", Activate{-2147483647 - 1}},
      {R"({"cmd":"activate","pid":4242})", Activate{4242}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = parse_command(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_EQ(got->index(), c.want->index());
    if (const auto* w = std::get_if<WatchRect>(&*got)) {
      const auto& e = std::get<WatchRect>(*c.want);
      EXPECT_EQ(w->window_id, e.window_id);
      EXPECT_EQ(w->rect, e.rect);
    }
    if (const auto* a = std::get_if<Activate>(&*got)) {
      EXPECT_EQ(a->pid, std::get<Activate>(*c.want).pid);
    }
  }
  // Nesting beyond the strict reader's depth limit is invalid JSON, not a crash.
  const std::string deep = R"({"cmd":"unwatch","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(parse_command(deep));
}

TEST_F(FocusCoreTest, MalformedCommandsWriteNothingAndChangeNothing) {
  make(base_fixture());
  start();
  sink.take();
  for (const char* line :
       {"", "{", "[]", R"({"cmd":"watch-rect","windowId":1.0,"rect":{}})", R"({"cmd":"activate","pid":"200"})"}) {
    watcher->command(line, t0);
  }
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_FALSE(watcher->next_timer());
  EXPECT_TRUE(platform->activations().empty());
}

TEST_F(FocusCoreTest, StartWritesTheFrontmostWindowWithEveryMember) {
  make(base_fixture());
  start();
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json::parse(R"({"type":"focus","pid":200,"app":"Editor","bundleId":"org.example.editor",
    "windowId":21,"title":"notes.txt","document":"file:///notes.txt",
    "frame":{"x":10.0,"y":20.0,"width":300.0,"height":200.0},"fullscreen":true,"minimized":false})"));
  // The frame is written as doubles.
  EXPECT_THAT(sink.lines, ::testing::IsEmpty());
}

TEST_F(FocusCoreTest, UnreadableMembersTakeTheirDefaults) {
  auto f = base_fixture();
  f["frontmost"] = kBrowser;
  f["applications"][2].erase("name");
  make(f);
  start();
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["app"], "");
  EXPECT_TRUE(events[0]["bundleId"].is_null());
  EXPECT_EQ(events[0]["title"], "");  // a number is not a title
  EXPECT_TRUE(events[0]["document"].is_null());
  EXPECT_EQ(events[0]["fullscreen"], false);
  EXPECT_EQ(events[0]["minimized"], false);
  // An application the platform does not know: empty name, null bundle id, still a focus event.
  f = base_fixture();
  f["frontmost"] = 999;
  f["applications"].push_back({{"pid", 999}, {"focused", "e2"}});
  make(f);
  start();
  const auto unknown = sink.take();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["type"], "focus");
  EXPECT_EQ(unknown[0]["windowId"], 22);
}

TEST_F(FocusCoreTest, ParentIsNeverObserved) {
  auto f = base_fixture();
  f["frontmost"] = kParent;
  make(f);
  start();
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(watcher->observed_pid(), 0);
  activate(kEditor);
  ASSERT_EQ(sink.take().size(), 1u);
  activate(kParent);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(watcher->observed_pid(), kEditor);
  // Observation stayed: the editor's notifications still arrive.
  platform->fire(kTitleChanged);
  pump();
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["pid"], kEditor);
}

TEST_F(FocusCoreTest, ReactivatingTheObservedApplicationRebuildsItsObserver) {
  make(base_fixture());
  start();
  sink.take();
  platform->fire(kMoved);  // a delivery of the first observer, still queued
  activate(kEditor);
  EXPECT_EQ(sink.take().size(), 1u);
  pump();  // the old observer's delivery is dropped
  EXPECT_TRUE(sink.lines.empty());
  platform->fire(kMoved);
  pump();
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "frame");
}

TEST_F(FocusCoreTest, NotificationsDriveFocusAndFrameEvents) {
  make(base_fixture());
  start();
  sink.take();
  // A move: "frame" with the window as it is when handled.
  platform->set_frame("e1", Frame{11, 22, 300, 200});
  platform->fire(kMoved);
  platform->fire(kResized);
  pump();
  auto events = sink.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Json::parse(R"({"type":"frame","windowId":21,
    "frame":{"x":11.0,"y":22.0,"width":300.0,"height":200.0}})"));
  EXPECT_EQ(events[1], events[0]);
  // Focus moves within the application: a fresh focus, and the move registrations follow.
  platform->set_focused(kEditor, "e2");
  platform->fire(kFocusedWindowChanged);
  pump();
  events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["windowId"], 22);
  const auto regs = platform->window_registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs.begin()->first, platform->ref("e2"));
  EXPECT_EQ(regs.begin()->second, (std::multiset<std::string>{"AXMoved", "AXResized"}));
  // Each of the application notifications evaluates again; no deduplication.
  for (auto name : {kMainWindowChanged, kWindowMiniaturized, kElementDestroyed, kTitleChanged}) {
    platform->fire(name);
  }
  pump();
  EXPECT_EQ(sink.take().size(), 4u);
  // An active-space change evaluates again; the window gone gives "none" and no more frames.
  platform->set_focused(kEditor, std::nullopt);
  watcher->notify(Notification{Notification::Kind::ActiveSpaceChanged, 0, 0, {}});
  events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json::parse(R"({"type":"none"})"));
  EXPECT_TRUE(platform->window_registrations().empty());
  watcher->handle(kMoved);
  EXPECT_TRUE(sink.lines.empty());
}

TEST_F(FocusCoreTest, WindowWithoutIdOrFrameGivesOnlyNone) {
  auto f = base_fixture();
  f["windows"][1]["id"] = nullptr;
  make(f);
  start();
  EXPECT_EQ(sink.take(), std::vector<Json>{Json::parse(R"({"type":"none"})")});
  // The window stays retargeted, but its moves give no frame.
  EXPECT_EQ(watcher->focused_window(), platform->ref("e1"));
  platform->fire(kMoved);
  pump();
  EXPECT_TRUE(sink.lines.empty());
  // Same for a window that has an id but no frame (it vanished mid-query).
  f = base_fixture();
  f["windows"][1].erase("frame");
  make(f);
  start();
  EXPECT_EQ(sink.take(), std::vector<Json>{Json::parse(R"({"type":"none"})")});
}

TEST_F(FocusCoreTest, FailedObserverLeavesOnlyDirectEvaluations) {
  auto f = base_fixture();
  f["applications"][1]["observer"] = false;
  make(f);
  start();
  EXPECT_EQ(sink.take().size(), 1u);  // observe's own evaluation
  EXPECT_FALSE(watcher->has_observer());
  EXPECT_FALSE(watcher->focused_window());  // retarget does nothing without an observer
  platform->fire(kMoved);
  platform->fire(kTitleChanged);
  pump();
  EXPECT_TRUE(sink.lines.empty());
  watcher->notify(Notification{Notification::Kind::ActiveSpaceChanged, 0, 0, {}});
  EXPECT_EQ(sink.take().size(), 1u);
}

// Window-list rows for the cover table.
Json row(std::int64_t number, double x, double y, double w, double h) {
  return {{"kCGWindowNumber", number},
          {"kCGWindowLayer", 0},
          {"kCGWindowAlpha", 1.0},
          {"kCGWindowOwnerPID", kBrowser},
          {"kCGWindowBounds", {{"X", x}, {"Y", y}, {"Width", w}, {"Height", h}}}};
}

TEST_F(FocusCoreTest, CoverRules) {
  const Json watched = row(21, 0, 0, 1000, 1000);
  auto over = [](auto change) {
    Json r = row(40, 50, 50, 100, 100);
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    Json list;
    bool covered;
  };
  const Case cases[] = {
      {"empty list", Json::array(), false},
      {"overlapping window in front", {over([](Json&) {}), watched}, true},
      {"behind the watched window", {watched, over([](Json&) {})}, false},
      {"watched window not listed", Json::array({over([](Json&) {})}), true},
      {"not overlapping", {row(40, 400, 400, 50, 50), watched}, false},
      {"touching edge only", {row(40, 200, 0, 50, 50), watched}, false},
      {"dock layer", {over([](Json& r) { r["kCGWindowLayer"] = 20; }), watched}, false},
      {"layer not an integer", {over([](Json& r) { r["kCGWindowLayer"] = 20.5; }), watched}, true},
      {"layer missing", {over([](Json& r) { r.erase("kCGWindowLayer"); }), watched}, true},
      {"alpha 0", {over([](Json& r) { r["kCGWindowAlpha"] = 0.0; }), watched}, false},
      {"alpha 0.3", {over([](Json& r) { r["kCGWindowAlpha"] = 0.3; }), watched}, true},
      {"alpha not a number", {over([](Json& r) { r["kCGWindowAlpha"] = "0"; }), watched}, true},
      {"parent's window", {over([](Json& r) { r["kCGWindowOwnerPID"] = kParent; }), watched}, false},
      {"owner missing", {over([](Json& r) { r.erase("kCGWindowOwnerPID"); }), watched}, true},
      {"bounds missing", {over([](Json& r) { r.erase("kCGWindowBounds"); }), watched}, false},
      {"bounds lack a member", {over([](Json& r) { r["kCGWindowBounds"].erase("Height"); }), watched}, false},
      {"first qualifying of several",
       {over([](Json& r) { r["kCGWindowAlpha"] = 0.0; }), row(41, 90, 90, 20, 20), watched},
       true},
      {"number not an integer stays a cover", {over([](Json& r) { r["kCGWindowNumber"] = 21.5; }), watched}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = base_fixture();
    f["window_list"] = c.list;
    make(f);
    start();
    sink.take();
    watcher->watch(21, Frame{100, 100, 100, 100}, t0);
    const auto events = sink.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"type", "covered"}, {"windowId", 21}, {"covered", c.covered}}));
  }
}

TEST_F(FocusCoreTest, CoveredAtOnceOnEveryWatchThenOnlyOnChanges) {
  auto f = base_fixture();
  f["window_list"] = Json::array({row(21, 0, 0, 1000, 1000)});
  make(f);
  start();
  sink.take();
  watcher->command(R"({"cmd":"watch-rect","windowId":21,"rect":{"x":0,"y":0,"width":100,"height":100}})", t0);
  EXPECT_EQ(sink.take().at(0)["covered"], false);
  ASSERT_EQ(watcher->next_timer(), t0 + kCoverInterval);
  // Ticks without a change write nothing; the timer keeps its phase.
  watcher->on_time(t0 + std::chrono::milliseconds(499));
  EXPECT_EQ(platform->window_list_reads(), 1);
  watcher->on_time(t0 + std::chrono::milliseconds(500));
  watcher->on_time(t0 + std::chrono::milliseconds(1700));
  EXPECT_EQ(platform->window_list_reads(), 3);
  EXPECT_EQ(watcher->next_timer(), t0 + std::chrono::milliseconds(2000));
  EXPECT_TRUE(sink.lines.empty());
  // A window dragged over it, then away again.
  platform->set_window_list(Json::array({row(40, 50, 50, 100, 100), row(21, 0, 0, 1000, 1000)}));
  watcher->on_time(t0 + std::chrono::milliseconds(2000));
  watcher->on_time(t0 + std::chrono::milliseconds(2500));
  EXPECT_EQ(sink.take(), std::vector<Json>{Json::parse(R"({"type":"covered","windowId":21,"covered":true})")});
  // The same watch again reports again at once.
  watcher->command(R"({"cmd":"watch-rect","windowId":21,"rect":{"x":0,"y":0,"width":100,"height":100}})", t0);
  EXPECT_EQ(sink.take().size(), 1u);
  // Unwatch: no event, no more checks; a new watch reports at once.
  watcher->command(R"({"cmd":"unwatch"})", t0);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_FALSE(watcher->next_timer());
  const int reads = platform->window_list_reads();
  watcher->on_time(t0 + std::chrono::hours(1));
  watcher->check_covered();
  EXPECT_EQ(platform->window_list_reads(), reads);
  EXPECT_EQ(watcher->last_covered(), true);  // kept, not reported
  watcher->command(R"({"cmd":"watch-rect","windowId":21,"rect":{"x":0,"y":0,"width":100,"height":100}})", t0);
  EXPECT_EQ(sink.take().size(), 1u);
}

TEST_F(FocusCoreTest, UnreadableWindowListKeepsTheLastState) {
  auto f = base_fixture();
  f["window_list"] = nullptr;
  make(f);
  start();
  sink.take();
  watcher->watch(21, Frame{0, 0, 10, 10}, t0);
  EXPECT_TRUE(sink.lines.empty());  // nothing to report yet
  EXPECT_FALSE(watcher->last_covered());
  platform->set_window_list(Json::array({row(40, 0, 0, 10, 10)}));
  watcher->on_time(t0 + kCoverInterval);
  EXPECT_EQ(sink.take().at(0)["covered"], true);
  platform->set_window_list(nullptr);
  watcher->on_time(t0 + 2 * kCoverInterval);
  EXPECT_TRUE(sink.lines.empty());
  EXPECT_EQ(watcher->last_covered(), true);
  platform->set_window_list(Json::array({row(40, 0, 0, 10, 10)}));
  watcher->on_time(t0 + 3 * kCoverInterval);
  EXPECT_TRUE(sink.lines.empty());  // unchanged since the last report
}

TEST_F(FocusCoreTest, ActivateReachesThePlatform) {
  make(base_fixture());
  start();
  sink.take();
  watcher->command(R"({"cmd":"activate","pid":300})", t0);
  watcher->command(R"({"cmd":"activate","pid":77777})", t0);  // no such process: nothing happens
  EXPECT_EQ(platform->activations(), (std::vector<std::int32_t>{kBrowser, 77777}));
  EXPECT_TRUE(sink.lines.empty());  // commands are never answered
  pump();                           // the platform's activation notification
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["pid"], kBrowser);
}

TEST(LineSplitterTest, SplitsAtLineFeedsAndKeepsTheRest) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto on = [&](std::string_view l) { lines.emplace_back(l); };
  s.feed("a\n\nb", on);
  s.feed("c\r\n", on);
  s.feed("d", on);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "bc\r"}));
  EXPECT_EQ(s.pending(), "d");
}

}  // namespace
}  // namespace vistrel::focus_watcher
