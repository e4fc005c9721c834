// Scenario tests of the recorder on scripted backends and a virtual clock: each drives the
// recorder's steps directly and asserts the exact events.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/a11y/platform/clipboard/clipboard.hpp"
#include "vistrel/a11y/platform/input/scripted.hpp"
#include "vistrel/a11y/recorder/clipboard_capture.hpp"
#include "vistrel/a11y/recorder/element.hpp"
#include "vistrel/a11y/recorder/filters.hpp"
#include "vistrel/a11y/recorder/focus_observer.hpp"
#include "vistrel/a11y/recorder/tap.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/settings/ui_capture.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "fake_ax.hpp"

using vistrel::testing::IsOk;

namespace vistrel::a11y::recorder {
namespace {

using namespace std::chrono_literals;
using input::event_type::kKeyDown;
using testing::FakeAx;
using vistrel::testing::TempDir;

std::string fake_pass(std::string_view s) {
  std::string out(s);
  for (auto at = out.find("hunter2"); at != std::string::npos; at = out.find("hunter2"))
    out.replace(at, 7, "[PASSWORD]");
  return out;
}

// A recorder's shared record on a virtual clock, without threads.
struct Rig {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<FakeAx> ax = std::make_shared<FakeAx>();
  TempDir dir{"uievents-test", TempDir::Env::untouched};
  std::optional<EventReceiver> rx;
  std::shared_ptr<RecorderShared> shared;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TapContext> tap;

  explicit Rig(UiRecorderConfig cfg = {}, std::string script = R"({"events": []})", std::size_t capacity = 100) {
    ax->apps = {{100, "Notes", "Doc"}, {200, "Mail", "Inbox"}, {300, "KeePassXC", "Vault"}};
    ax->focused_pid = 100;
    ax->focused = FakeAx::node({{"AXRole", "AXTextField"}, {"AXTitle", "Body"}, {"AXValue", "draft"}});
    RecorderDeps deps;
    deps.clock = clock;
    deps.ax = ax;
    auto in = input::make_scripted_input_from_text(script, "test.json", clock);
    EXPECT_TRUE(in.has_value()) << (in ? "" : in.error().to_string());
    deps.input = *in;
    deps.clipboard = deps.input->clipboard();
    deps.password_pass = fake_pass;
    deps.data_dir = dir.path();
    deps.own_pid = 4242;
    auto [tx, r] = runtime::mpsc::channel<UiEvent>(capacity);
    rx.emplace(std::move(r));
    shared = std::make_shared<RecorderShared>(std::move(tx), std::move(cfg), clock->now(), std::move(deps));
    tap = std::make_unique<TapContext>(shared->events);
    tap->config = shared->config;
    tap->started_at = shared->started_at;
    tap->stop = stop;
    tap->shared = shared;
    reset_clipboard_crash_state_for_tests();
  }
  std::vector<UiEvent> drain() {
    std::vector<UiEvent> out;
    while (auto e = rx->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  void key(std::uint16_t code, std::uint64_t flags = 0) {
    input::InputEvent ev;
    ev.flags = flags;
    ev.set_field(input::field::kKeyboardEventKeycode, code);
    tap_callback(kKeyDown, ev, *tap);
  }
  void mouse(std::uint32_t type, double x, double y, std::int64_t count = 1) {
    input::InputEvent ev;
    ev.x = x;
    ev.y = y;
    ev.set_field(input::field::kMouseEventClickState, count);
    tap_callback(type, ev, *tap);
  }
};

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// After a stop: drains into `out` and answers whether the channel reports closed, i.e. every
// producer, the unjoined worker threads included, has ended.
bool channel_closes(EventReceiver& rx, std::vector<UiEvent>* out = nullptr) {
  return eventually([&] {
    for (;;) {
      auto e = rx.try_recv();
      if (!e) return e.error().is(runtime::ErrorKind::closed);
      if (out) out->push_back(std::move(*e));
    }
  });
}

std::vector<std::string> kinds(const std::vector<UiEvent>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.emplace_back(ui_event_type_name(e.data));
  return out;
}

// ---- start-up ---------------------------------------------------------------------------------

struct StartRig {
  std::shared_ptr<FakeAx> ax = std::make_shared<FakeAx>();
  TempDir dir{"uievents-test", TempDir::Env::untouched};
  RecorderDeps deps(const std::string& script) {
    ax->apps = {{100, "Notes", "Doc"}};
    ax->focused_pid = 100;
    RecorderDeps d;
    d.ax = ax;
    d.input = *input::make_scripted_input_from_text(script, "start.json", nullptr);
    d.password_pass = fake_pass;
    d.data_dir = dir.path();
    return d;
  }
};

TEST(UiRecorderScripted, StartModesAndThreadCounts) {
  struct Case {
    const char* script;
    bool capture_clipboard;
    std::size_t threads;
    TapState tap_after;
  } cases[] = {
      {R"({"listen_access": false})", false, 1, TapState::undetermined},
      {R"({"listen_access": false})", true, 2, TapState::undetermined},
      {R"({"events": []})", true, 2, TapState::active},
      {R"({"install_fails": true, "listen_access": true})", true, 2, TapState::failed},
  };
  for (const auto& c : cases) {
    TAP_ACTIVE.store(TapState::undetermined);
    StartRig rig;
    UiRecorderConfig cfg;
    cfg.capture_clipboard = c.capture_clipboard;
    auto d = rig.deps(c.script);
    if (c.tap_after == TapState::failed) {
      // preflight says no for a failing script; force full mode to see the install failure
      TAP_ACTIVE.store(TapState::active);
    }
    auto h = start_ui_recorder(cfg, d);
    ASSERT_THAT(h, IsOk()) << c.script;
    EXPECT_EQ(h->threads.size(), c.threads) << c.script;
    h->stop_and_join();  // the tap thread installs (or fails) before it looks at the flag
    EXPECT_TRUE(h->threads.empty());
    EXPECT_TRUE(channel_closes(h->events)) << c.script;
    EXPECT_EQ(TAP_ACTIVE.load(), c.tap_after) << c.script;
  }
  TAP_ACTIVE.store(TapState::undetermined);
}

TEST(UiRecorderScripted, StartErrors) {
  TAP_ACTIVE.store(TapState::undetermined);
  StartRig rig;
  auto d = rig.deps(R"({"events": []})");
  rig.ax->trusted = false;
  auto h = start_ui_recorder({}, d);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message, "Missing accessibility permission (input_monitoring=true)");

  rig.ax->trusted = true;
  d.password_pass = nullptr;
  h = start_ui_recorder({}, d);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message, "redact_passwords is on but no password pass is available");
}

TEST(UiRecorderScripted, PermissionsFollowTapActive) {
  StartRig rig;
  auto d = rig.deps(R"({"listen_access": false})");
  TAP_ACTIVE.store(TapState::active);
  EXPECT_EQ(check_permissions(*d.ax, *d.input), (Permissions{true, true}));
  TAP_ACTIVE.store(TapState::failed);
  EXPECT_EQ(request_permissions(*d.ax, *d.input), (Permissions{true, false}));
  TAP_ACTIVE.store(TapState::undetermined);
  EXPECT_EQ(check_permissions(*d.ax, *d.input), (Permissions{true, false}));
}

TEST(UiRecorderScripted, FullModeTypesHelloAndStopFlushes) {
  TAP_ACTIVE.store(TapState::undetermined);
  StartRig rig;
  rig.ax->focused = FakeAx::node({{"AXRole", "AXTextField"}, {"AXTitle", "Body"}});
  // h e l l o, then a click (above the described strip) that shows the script has played
  auto d = rig.deps(R"({"events": [{"at_ms": 120, "kind": "key", "code": 4}, {"at_ms": 130, "kind": "key", "code": 14},
    {"at_ms": 140, "kind": "key", "code": 37}, {"at_ms": 150, "kind": "key", "code": 37},
    {"at_ms": 160, "kind": "key", "code": 31}, {"at_ms": 170, "kind": "click", "x": 5, "y": 5, "button": "left", "count": 1}]})");
  auto h = start_ui_recorder({}, d);
  ASSERT_THAT(h, IsOk());
  std::vector<UiEvent> all;
  EXPECT_TRUE(eventually([&] {
    while (auto e = h->events.try_recv()) all.push_back(std::move(*e));
    return std::any_of(all.begin(), all.end(), [](const UiEvent& e) { return std::holds_alternative<Click>(e.data); });
  }));
  h->stop_and_join();  // the stretch is still open (no 2 s pause): the stop emits it
  EXPECT_TRUE(channel_closes(h->events, &all));
  std::vector<UiEvent> evs;
  for (auto& e : all) {
    if (!std::holds_alternative<Click>(e.data)) evs.push_back(std::move(e));
  }
  ASSERT_EQ(kinds(evs), (std::vector<std::string>{"app_switch", "window_focus", "text"}));
  EXPECT_EQ(std::get<AppSwitch>(evs[0].data), (AppSwitch{"Notes", 100}));
  EXPECT_EQ(std::get<Text>(evs[2].data), (Text{5, "hello"}));
  EXPECT_EQ(evs[2].app_name, "Notes");
  EXPECT_EQ(evs[2].window_title, "Doc");
  TAP_ACTIVE.store(TapState::undetermined);
}

TEST(UiRecorderScripted, ChannelFullDropsAndClosedDrops) {
  Rig rig({}, R"({"events": []})", 2);
  for (int i = 0; i < 5; ++i) rig.mouse(input::event_type::kLeftMouseDown, 10, 10);
  EXPECT_EQ(rig.drain().size(), 2u);
  rig.rx.reset();
  rig.mouse(input::event_type::kLeftMouseDown, 10, 10);  // no receiver: dropped, no crash
}

TEST(UiRecorderScripted, RendezvousDeliversOnlyToAWaitingConsumer) {
  Rig rig({}, R"({"events": []})", 0);
  rig.mouse(input::event_type::kLeftMouseDown, 10, 10);  // nobody waits: dropped
  EXPECT_TRUE(rig.drain().empty());
  std::atomic<bool> got{false};
  std::thread consumer([&] {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { got = (co_await rig.rx->recv()).has_value(); },
        boost::asio::detached);
    io.run();
  });
  for (int i = 0; i < 4000 && !got; ++i) {  // bounded at about 20 s
    rig.mouse(input::event_type::kLeftMouseDown, 10, 10);
    std::this_thread::sleep_for(5ms);
  }
  consumer.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(rig.drain().empty());  // nothing queued behind the handed-over event
}

TEST(UiRecorderScripted, ScriptErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"events": [{"kind": "teleport"}]})", "unknown event kind `teleport`"},
      {R"({"events": [{"kind": "key",}]})", "line 1"},
      {R"({"events": [{"at_ms": 1}]})", "missing field `kind`"},
      {R"({"evnts": []})", "unknown field `evnts`"},
  };
  for (const auto& c : cases) {
    auto b = input::make_scripted_input_from_text(c.text, "bad.json", nullptr);
    ASSERT_FALSE(b.has_value()) << c.text;
    EXPECT_THAT(b.error().to_string(), ::testing::HasSubstr("bad.json: ")) << c.text;
    EXPECT_THAT(b.error().to_string(), ::testing::HasSubstr(c.want)) << c.text;
  }
  auto unknown = input::make_input_backend("wayland", nullptr);
  ASSERT_FALSE(unknown.has_value());
}

// ---- the tap callback --------------------------------------------------------------------------

TEST(UiRecorderScripted, TapCallbackEdgeCases) {
  using namespace input::event_type;
  namespace f = input::flag;
  UiRecorderConfig cfg;
  cfg.capture_keystrokes = true;
  cfg.capture_scroll = true;
  cfg.capture_mouse_move = true;
  Rig rig(cfg);
  auto [clip_tx, clip_rx] = runtime::mpsc::channel<ClipboardRequest>(4);
  rig.tap->clipboard_requests = clip_tx;
  rig.shared->current_app.store(std::make_shared<const std::string>("Notes"));

  // Command-C with secure input on: the request goes out, nothing else.
  events::SCREEN_IS_LOCKED.store(true);
  rig.key(8, f::kCommand);
  events::SCREEN_IS_LOCKED.store(false);
  EXPECT_TRUE(rig.drain().empty());
  auto req = clip_rx.try_recv();
  ASSERT_THAT(req, IsOk());
  EXPECT_EQ(req->operation, 'c');
  EXPECT_EQ(req->delay_ms, 50u);

  // Control-V (the Linux paste): request at once, and a Key with keystrokes on.
  rig.key(9, f::kControl);
  req = clip_rx.try_recv();
  ASSERT_THAT(req, IsOk());
  EXPECT_EQ(req->operation, 'v');
  EXPECT_EQ(req->delay_ms, 0u);
  auto evs = rig.drain();
  ASSERT_EQ(kinds(evs), std::vector<std::string>{"key"});
  EXPECT_EQ(std::get<Key>(evs[0].data), (Key{9, ModifierMask{ModifierMask::kControl}}));
  // Control+Command+C: no request.
  rig.key(8, f::kControl | f::kCommand);
  EXPECT_FALSE(clip_rx.try_recv().has_value());
  rig.drain();

  // Shift + code 0: 'A' into the stretch, no Key; code 122: a Key.
  rig.key(0, f::kShift);
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.tap->typing.open->text, "A");
  rig.key(122);
  evs = rig.drain();
  ASSERT_EQ(kinds(evs), std::vector<std::string>{"key"});
  EXPECT_EQ(evs[0].app_name, "Notes");

  // Scroll with both deltas zero: nothing; with a delta: one Scroll.
  input::InputEvent sc;
  tap_callback(kScrollWheel, sc, *rig.tap);
  sc.set_field(input::field::kScrollWheelEventDeltaAxis1, -1);
  tap_callback(kScrollWheel, sc, *rig.tap);
  evs = rig.drain();
  ASSERT_EQ(kinds(evs), std::vector<std::string>{"scroll"});
  EXPECT_EQ(std::get<Scroll>(evs[0].data).delta_y, -1);

  // Moves: first from (0,0); 4.9 not recorded; 1 further is.
  rig.mouse(kMouseMoved, 4.9, 0);
  EXPECT_TRUE(rig.drain().empty());
  rig.mouse(kMouseMoved, 5.9, 0);
  evs = rig.drain();
  ASSERT_EQ(kinds(evs), std::vector<std::string>{"move"});
  EXPECT_EQ(std::get<Move>(evs[0].data), (Move{5, 0}));

  // Right click: button 1; double click: count 2.
  rig.mouse(kRightMouseDown, 10.7, 20.2);
  rig.mouse(kLeftMouseDown, 10, 20, 2);
  rig.mouse(kLeftMouseUp, 10, 20, 2);
  evs = rig.drain();
  ASSERT_EQ(kinds(evs), (std::vector<std::string>{"click", "click"}));
  EXPECT_EQ(std::get<Click>(evs[0].data), (Click{10, 20, 1, 1, {}}));
  EXPECT_EQ(std::get<Click>(evs[1].data).click_count, 2);

  // Excluded app: nothing; absent app: recorded.
  rig.shared->current_app.store(std::make_shared<const std::string>("KeePassXC"));
  rig.mouse(kLeftMouseDown, 10, 40);
  EXPECT_TRUE(rig.drain().empty());
  rig.shared->current_app.store(nullptr);
  rig.mouse(kLeftMouseDown, 10, 40);
  evs = rig.drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].app_name.has_value());

  // Stop set: nothing.
  rig.stop->store(true);
  rig.mouse(kLeftMouseDown, 10, 40);
  EXPECT_TRUE(rig.drain().empty());
}

TEST(UiRecorderScripted, TapDisabledByTimeoutIsReenabled) {
  auto log = vistrel::testing::LogCapture::install();
  Rig rig({}, R"({"events": [{"at_ms": 5, "kind": "tap_disabled", "reason": "timeout"},
                             {"at_ms": 6, "kind": "click", "x": 1, "y": 50}]})");
  auto tap = rig.shared->deps.input->create_tap(
      input::kEventMask, [&](std::uint32_t t, const input::InputEvent& e) { tap_callback(t, e, *rig.tap); });
  ASSERT_THAT(tap, IsOk());
  rig.tap->tap = tap->get();
  (*tap)->run_for(10ms);
  EXPECT_EQ(kinds(rig.drain()), std::vector<std::string>{"click"});
  EXPECT_EQ(log->count("CGEventTap disabled by timeout — re-enabled"), 1u);
  log::install(nullptr);
}

TEST(UiRecorderScripted, TypingThroughTheTapAndPrivacy) {
  Rig rig;
  rig.ax->focused = FakeAx::node({{"AXRole", "AXTextField"}, {"AXTitle", "Shopping list"}});
  handle_focus_change(*rig.shared);
  rig.drain();
  EXPECT_EQ(rig.shared->focus()->element_name, kPasswordFieldName);
  for (std::uint16_t c : {4, 14}) rig.key(c);  // "pin" makes it sensitive: no typing recorded
  rig.clock->advance(3s);
  typing_pass(*rig.tap);
  EXPECT_TRUE(rig.drain().empty());

  // Secure focus: no keys reach the stretch at all.
  rig.shared->focus_context.store(
      std::make_shared<const FocusContext>(FocusContext{"Notes", "Doc", "AXSecureTextField", std::nullopt}));
  rig.key(4);
  EXPECT_FALSE(rig.tap->typing.open.has_value());
}

// The element query lock held elsewhere (a click being described) while focus moves into a
// password field: the focus is not published without its element, and the text waits for a
// fresh read instead of going out under the stale or empty context.
TEST(UiRecorderScripted, BusyQueryLockNeverTurnsOffThePasswordGuard) {
  Rig rig;
  handle_focus_change(*rig.shared);
  rig.drain();
  const auto before = rig.shared->focus();
  EXPECT_EQ(before->element_name, "Body");
  rig.ax->focused = FakeAx::node({{"AXRole", "AXSecureTextField"}});
  rig.shared->recheck_focus.store(false);
  ASSERT_FALSE(element_query_lock().test_and_set());
  EXPECT_FALSE(handle_focus_change(*rig.shared));
  EXPECT_EQ(rig.shared->focus(), before);  // not replaced by a context without its element
  EXPECT_TRUE(rig.shared->recheck_focus.load());
  for (std::uint16_t c : {4, 14}) rig.key(c);  // keys arrive before the focus could be read
  typing_pass(*rig.tap);
  typing_pass(*rig.tap);
  element_query_lock().clear();
  typing_pass(*rig.tap);  // now read: the text belongs to the password field
  EXPECT_EQ(rig.shared->focus()->element_role, "AXSecureTextField");
  rig.clock->advance(3s);
  typing_pass(*rig.tap);
  flush_typing(*rig.tap);
  for (auto& e : rig.drain()) EXPECT_FALSE(std::holds_alternative<Text>(e.data)) << std::get<Text>(e.data).text;
}

// ---- focus observer ----------------------------------------------------------------------------

TEST(UiRecorderScripted, FocusSwitchOrderAndCells) {
  Rig rig;
  handle_focus_change(*rig.shared);
  auto evs = rig.drain();
  ASSERT_EQ(kinds(evs), (std::vector<std::string>{"app_switch", "window_focus"}));
  EXPECT_EQ(std::get<WindowFocus>(evs[1].data), (WindowFocus{"Notes", "Doc"}));
  ASSERT_TRUE(evs[0].element);
  EXPECT_EQ(evs[0].element->role, "AXTextField");
  EXPECT_EQ(evs[0].element->value, "draft");
  EXPECT_FALSE(evs[0].app_name.has_value());
  EXPECT_EQ(*rig.shared->current_app.load(), "Notes");

  handle_focus_change(*rig.shared);  // nothing changed
  EXPECT_TRUE(rig.drain().empty());

  rig.ax->app(100)->window_title = "Other";  // same app, new window
  handle_focus_change(*rig.shared);
  EXPECT_EQ(kinds(rig.drain()), std::vector<std::string>{"window_focus"});

  rig.ax->app(100)->window_title = std::nullopt;  // title gone: a window change
  handle_focus_change(*rig.shared);
  evs = rig.drain();
  ASSERT_EQ(kinds(evs), std::vector<std::string>{"window_focus"});
  EXPECT_FALSE(std::get<WindowFocus>(evs[0].data).window_title.has_value());
  handle_focus_change(*rig.shared);  // absent to absent: nothing
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.shared->current_window.load(), nullptr);

  // Another field in the same window: no event, new focus context.
  rig.ax->focused = FakeAx::node({{"AXRole", "AXTextField"}, {"AXTitle", "Subject"}});
  handle_focus_change(*rig.shared);
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.shared->focus()->element_name, "Subject");
}

TEST(UiRecorderScripted, FocusTwoPidsOneNameExcludedAndCut) {
  Rig rig;
  rig.ax->apps.push_back({101, "Notes", std::string(250, 't')});
  handle_focus_change(*rig.shared);
  rig.drain();
  rig.ax->focus(101);
  handle_focus_change(*rig.shared);
  auto evs = rig.drain();
  ASSERT_EQ(kinds(evs), (std::vector<std::string>{"app_switch", "window_focus"}));
  EXPECT_EQ(std::get<AppSwitch>(evs[0].data).pid, 101);
  auto title = std::get<WindowFocus>(evs[1].data).window_title;
  EXPECT_EQ(*title, std::string(197, 't') + "...");

  rig.ax->focus(300);  // KeePassXC: cells follow, no events
  handle_focus_change(*rig.shared);
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(*rig.shared->current_app.load(), "KeePassXC");
  EXPECT_EQ(*rig.shared->current_window.load(), "Vault");

  // Unknown name: "?".
  rig.ax->apps.push_back({400, std::nullopt, "W"});
  rig.ax->focus(400);
  handle_focus_change(*rig.shared);
  evs = rig.drain();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(std::get<AppSwitch>(evs[0].data).app_name, "?");
}

TEST(UiRecorderScripted, FocusLookupWarnsOnceThenRecovers) {
  auto log = vistrel::testing::LogCapture::install();
  Rig rig;
  rig.ax->lookup_fails = true;
  for (int i = 0; i < 3; ++i) handle_focus_change(*rig.shared);
  EXPECT_EQ(log->count("focused-app lookup failing"), 1u);
  EXPECT_EQ(log->count("re-granted to Kovalo"), 1u);
  rig.ax->lookup_fails = false;
  handle_focus_change(*rig.shared);
  handle_focus_change(*rig.shared);
  EXPECT_EQ(log->count("focused-app lookup recovered"), 1u);
  log::install(nullptr);
}

TEST(UiRecorderScripted, ObserverRetargetsAndResetsOnShutdown) {
  Rig rig;
  rig.ax->clock = rig.clock;
  FocusObserver obs(rig.shared);
  obs.turn();  // recheck set at creation: observes pid 100 at once
  EXPECT_EQ(obs.observed_pid(), 100);
  EXPECT_EQ(rig.ax->registered.size(), 4u);
  EXPECT_EQ(rig.ax->registered[0].second, "AXApplicationActivated");
  EXPECT_EQ(kinds(rig.drain()), (std::vector<std::string>{"app_switch", "window_focus"}));
  rig.ax->focus(200);
  for (int i = 0; i < 6; ++i) obs.turn();  // the 500 ms safety net notices
  EXPECT_EQ(obs.observed_pid(), 200);
  EXPECT_EQ(kinds(rig.drain()), (std::vector<std::string>{"app_switch", "window_focus"}));
  obs.shutdown();
  ASSERT_FALSE(rig.ax->set_bools.empty());
  EXPECT_EQ(rig.ax->set_bools.back(), (std::pair<std::int32_t, std::string>{200, "AXManualAccessibility"}));
}

// ---- element descriptions ----------------------------------------------------------------------

TEST(UiRecorderScripted, FocusedElementSensitiveAndCuts) {
  struct Case {
    std::map<std::string, std::string, std::less<>> attrs;
    std::optional<std::string> name;
    std::optional<std::string> value;
  } cases[] = {
      {{{"AXRole", "AXTextField"}, {"AXTitle", "Shopping list"}, {"AXValue", "milk"}},
       "[password field]",
       std::nullopt},
      {{{"AXRole", "AXSecureTextField"}, {"AXValue", "x"}}, "[password field]", std::nullopt},
      {{{"AXRole", "AXTextField"}, {"AXDescription", "Subject"}, {"AXValue", "pw hunter2"}},
       "Subject",
       "pw [PASSWORD]"},
      {{{"AXRole", "AXStaticText"}, {"AXRoleDescription", "text"}, {"AXValue", "v"}}, "text", std::nullopt},
      {{{"AXRole", "AXTextArea"}, {"AXTitle", std::string(250, 'n')}, {"AXValue", std::string(1500, 'v')}},
       std::string(197, 'n') + "...",
       std::string(997, 'v') + "..."},
  };
  FakeAx ax;
  UiRecorderConfig cfg;
  for (const auto& c : cases) {
    ax.focused = FakeAx::node(c.attrs);
    ax.focused->position = AxPoint{1, 2};
    ax.focused->size = AxSize{3, 4};
    auto el = describe_focused_element(ax, cfg, fake_pass);
    ASSERT_TRUE(el);
    EXPECT_EQ(el->name, c.name);
    EXPECT_EQ(el->value, c.value);
    EXPECT_EQ(el->bounds, (ElementRect{1, 2, 3, 4}));
  }
  EXPECT_EQ(system_wide_timeout_guard().count(), 0);
  ax.focused = FakeAx::node({{"AXTitle", "no role"}});
  EXPECT_FALSE(describe_focused_element(ax, cfg, fake_pass));
  // Busy query lock: no description.
  ax.focused = FakeAx::node({{"AXRole", "AXButton"}});
  element_query_lock().test_and_set();
  EXPECT_FALSE(describe_focused_element(ax, cfg, fake_pass));
  element_query_lock().clear();
}

TEST(UiRecorderScripted, ClickTargets) {
  Rig rig;
  auto req = [&](double y) {
    return ClickTargetRequest{rig.shared->events, rig.shared->config, 12.5, y, "Notes", "Doc", rig.shared->started_at};
  };
  rig.ax->at_point = FakeAx::node({{"AXRole", "AXButton"}, {"AXValue", "OK"}});
  struct Case {
    double y;
    bool described;
  } ys[] = {{29.9, false}, {30.0, true}, {-40.0, false}};
  for (auto c : ys) EXPECT_EQ(describe_click_target(req(c.y), *rig.shared).has_value(), c.described) << c.y;
  auto ev = describe_click_target(req(30.0), *rig.shared);
  EXPECT_EQ(std::get<Click>(ev->data), (Click{12, 30, 0, 0, {}}));
  EXPECT_EQ(ev->element->role, "AXButton");
  EXPECT_EQ(ev->element->name, "OK");
  EXPECT_EQ(ev->app_name, "Notes");

  rig.ax->at_point = FakeAx::node({{"AXRole", "AXStaticText"}, {"AXValue", "v"}, {"AXRoleDescription", "text"}});
  EXPECT_EQ(describe_click_target(req(50), *rig.shared)->element->name, "text");
  rig.ax->at_point_pid = 4242;  // our own window
  EXPECT_FALSE(describe_click_target(req(50), *rig.shared));
}

// ---- clipboard ---------------------------------------------------------------------------------

TEST(UiRecorderScripted, ClipboardWorkerAndPoller) {
  std::string big(5000, 'z');
  Rig rig({}, R"({"events": [{"at_ms": 0, "kind": "clipboard", "text": "start"},
    {"at_ms": 1000, "kind": "clipboard", "text": "password hunter2 here"},
    {"at_ms": 2000, "kind": "clipboard", "text": ")" +
                  big + R"("},
    {"at_ms": 3000, "kind": "clipboard", "text": "pw", "secret": true},
    {"at_ms": 4000, "kind": "clipboard", "text": "slow", "hang": true}]})");
  rig.shared->current_app.store(std::make_shared<const std::string>("Notes"));
  rig.shared->current_window.store(std::make_shared<const std::string>("Doc"));
  ClipboardPoller poller(rig.shared);
  EXPECT_FALSE(poller.poll());  // the content present at start is never reported

  rig.clock->advance(1s);
  // A 'c' request: read after its delay, text through the pass.
  auto [tx, rx] = runtime::mpsc::channel<ClipboardRequest>(4);
  (void)tx.try_send(ClipboardRequest{rig.shared->events, rig.shared->started_at, 50, 'c', true, true});
  (void)tx.try_send(ClipboardRequest{rig.shared->events, rig.shared->started_at, 0, 'v', true, true});
  { auto drop = std::move(tx); }
  run_clipboard_worker(std::move(rx), rig.shared);
  auto evs = rig.drain();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(std::get<Clipboard>(evs[0].data), (Clipboard{"password [PASSWORD] here", 'c'}));
  EXPECT_EQ(evs[0].relative_ms, 1050u);
  EXPECT_EQ(std::get<Clipboard>(evs[1].data).operation, 'v');
  EXPECT_EQ(evs[1].relative_ms, 1050u);
  EXPECT_EQ(evs[0].app_name, "Notes");

  EXPECT_TRUE(poller.poll());
  evs = rig.drain();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<Clipboard>(evs[0].data).operation, 'p');

  rig.clock->advance(1s);
  EXPECT_TRUE(poller.poll());
  auto content = std::get<Clipboard>(rig.drain()[0].data).content;
  ASSERT_TRUE(content);
  EXPECT_LE(content->size(), 1000u);
  EXPECT_TRUE(content->ends_with("..."));

  rig.clock->advance(1s);  // secret owner: event without text
  EXPECT_TRUE(poller.poll());
  EXPECT_EQ(std::get<Clipboard>(rig.drain()[0].data), (Clipboard{std::nullopt, 'p'}));

  rig.clock->advance(1s);  // hung owner: no text, within the read's time-out
  const auto before = rig.clock->now();
  EXPECT_TRUE(poller.poll());
  EXPECT_EQ(std::get<Clipboard>(rig.drain()[0].data), (Clipboard{std::nullopt, 'p'}));
  EXPECT_LE(rig.clock->now() - before, 500ms);
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / kInflightMarker));
}

TEST(UiRecorderScripted, ClipboardPrivacy) {
  Rig rig({}, R"({"events": [{"at_ms": 0, "kind": "clipboard", "text": "copied"}]})");
  rig.shared->current_app.store(std::make_shared<const std::string>("KeePassXC"));
  EXPECT_FALSE(clipboard_event(*rig.shared, 'c', true, true).has_value());
  rig.shared->current_app.store(std::make_shared<const std::string>("Notes"));
  EXPECT_EQ(std::get<Clipboard>(clipboard_event(*rig.shared, 'c', true, true)->data).content, "copied");
  rig.shared->focus_context.store(
      std::make_shared<const FocusContext>(FocusContext{"Notes", "Doc", "AXSecureTextField", std::nullopt}));
  EXPECT_EQ(std::get<Clipboard>(clipboard_event(*rig.shared, 'c', true, true)->data).content, std::nullopt);
  EXPECT_EQ(std::get<Clipboard>(clipboard_event(*rig.shared, 'c', false, true)->data).content, std::nullopt);
}

TEST(UiRecorderScripted, ClipboardCrashMarkers) {
  auto log = vistrel::testing::LogCapture::install();
  {
    Rig rig({}, R"({"events": [{"at_ms": 0, "kind": "clipboard", "text": "copied"}]})");
    std::ofstream(rig.dir.path() / kInflightMarker) << "1";
    std::ofstream(rig.dir.path() / kLegacyDisableMarker) << "";
    EXPECT_FALSE(read_pasteboard_text_guarded(*rig.shared).text.has_value());
    EXPECT_FALSE(read_pasteboard_text_guarded(*rig.shared).text.has_value());
    EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / kInflightMarker));
    EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / kLegacyDisableMarker));
    EXPECT_EQ(log->count("clipboard capture disabled for this session"), 1u);
    EXPECT_EQ(log->count("cleared legacy permanent-disable marker"), 1u);
  }
  {
    Rig next({}, R"({"events": [{"at_ms": 0, "kind": "clipboard", "text": "copied"}]})");  // the next run
    EXPECT_EQ(read_pasteboard_text_guarded(next.shared ? *next.shared : *next.shared).text, "copied");
  }
  log::install(nullptr);
}

TEST(UiRecorderScripted, BuildConfigFromSettings) {
  settings::UiCaptureSettings s;
  s.ignored_windows = {"Secret[", "Bank"};
  s.included_windows = {"Code"};
  s.record_keyboard_text = false;
  s.record_scroll = true;
  s.watch_clipboard = true;
  s.record_clipboard_contents = false;
  auto c = build_ui_recorder_config(s);
  EXPECT_EQ(c.excluded_apps.size(), 7u);
  EXPECT_EQ(c.excluded_apps.front(), "1Password");
  ASSERT_EQ(c.ignored_title_regexes.size(), 1u);
  EXPECT_EQ(c.ignored_title_regexes[0].pattern(), "Bank");
  EXPECT_EQ(c.ignored_windows, s.ignored_windows);
  EXPECT_EQ(c.ignored_windows_compiled.size(), 2u);
  EXPECT_TRUE(c.capture_keystrokes);
  EXPECT_FALSE(c.capture_text);
  EXPECT_TRUE(c.capture_scroll);
  EXPECT_TRUE(c.capture_clipboard);
  EXPECT_FALSE(c.capture_clipboard_content);
  EXPECT_FALSE(c.capture_mouse_move);
}

}  // namespace
}  // namespace vistrel::a11y::recorder
