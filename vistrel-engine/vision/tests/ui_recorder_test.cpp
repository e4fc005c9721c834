// The UI recorder loop on virtual time, fed through the input recorder's event channel, writing
// into a real database (through a writer that can be told to fail).
#include "vistrel/engine/vision/ui_recorder.hpp"

#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/a11y/platform/input/scripted.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/vision/frame_linker_actor.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../../../vistrel-a11y/recorder/tests/fake_ax.hpp"
#include "test_support.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rec = vistrel::a11y::recorder;

namespace {

rec::UiEvent event(rec::UiEventData data, std::optional<std::string> app = "Editor",
                   std::optional<std::string> window = "notes.txt") {
  rec::UiEvent e;
  e.timestamp = std::chrono::system_clock::time_point{} + 1710072000s;
  e.relative_ms = 1234;
  e.data = std::move(data);
  e.app_name = std::move(app);
  e.window_title = std::move(window);
  return e;
}
rec::UiEvent key() { return event(rec::Key{36, {rec::ModifierMask::kShift}}); }
rec::UiEvent scroll(std::int16_t dy) { return event(rec::Scroll{10, 20, 0, dy}); }

struct WriteCall {
  runtime::Instant at;
  std::size_t rows = 0;
  bool ok = false;
};

class UiRecorderTest : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-ui-{}", std::random_device{}());
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<db::DatabaseManager> database;
  std::shared_ptr<test::LogCapture> logs = test::engine_logs();
  std::optional<rec::EventSender> tx;
  std::optional<rec::EventReceiver> rx;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::broadcast::Receiver<TriggerMessage>> triggers_rx;
  std::optional<FrameLinkerReceiver> linker_rx;
  UiRecorderLinks links;
  UiRowSettings rows;
  std::vector<std::string> ignored;
  std::mutex mu;
  std::vector<WriteCall> calls;
  std::atomic<int> fail_next{0};
  runtime::JoinHandle<void> task;
  runtime::Instant t0;
  std::size_t idle_timers = 0;

  void SetUp() override {
    fs::create_directories(dir);
    log::install(logs);
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
    db::DbConfig cfg;
    cfg.integrity_check_delay = 24h;
    database = **rt->block_on(db::DatabaseManager::open((dir / "db.sqlite").string(), cfg));
    auto [s, r] = runtime::mpsc::channel<rec::UiEvent>(1000);
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
    idle_timers = clock->pending_timers() + 1;
  }

  // Both channels towards screen capture, with a capture loop listening.
  void with_capture() {
    auto [ts, tr] = runtime::broadcast::channel<TriggerMessage>(4096);
    links.triggers.emplace(std::move(ts));
    triggers_rx.emplace(std::move(tr));
    auto [ls, lr] = frame_linker_channel();
    links.frame_linker.emplace(std::move(ls));
    linker_rx.emplace(std::move(lr));
  }

  UiEventWriter writer() {
    auto real = db_ui_event_writer(database);
    return [this, real](std::vector<db::UiEventRow> batch)
               -> boost::asio::awaitable<std::expected<std::vector<std::int64_t>, std::string>> {
      const auto at = clock->now();
      const std::size_t n = batch.size();
      if (fail_next.load() > 0) {
        fail_next.fetch_sub(1);
        std::lock_guard lk(mu);
        calls.push_back({at, n, false});
        co_return std::unexpected(std::string("database is locked"));
      }
      auto r = co_await real(std::move(batch));
      std::lock_guard lk(mu);
      calls.push_back({at, n, r.has_value()});
      co_return r;
    };
  }

  void start() {
    rec::UiRecorderHandle handle{std::move(*rx), {}, std::make_shared<std::atomic<bool>>(false), {}};
    t0 = clock->now();
    task = rt->spawn("ui-recorder", ui_recorder_loop(std::move(handle), core::compile_window_patterns(ignored), rows,
                                                     stop, writer(), links));
    settle();
  }

  // Lets the loop take what is queued and reach its next timed wait.
  void settle() {
    std::this_thread::sleep_for(15ms);
    clock->wait_for_timers(idle_timers, 1s);
  }
  void push(rec::UiEvent e) { ASSERT_TRUE(tx->try_send(std::move(e))); }
  void run_for(runtime::Duration total, runtime::Duration step = 50ms) {
    for (runtime::Duration d{}; d < total; d += step) {
      clock->advance(step);
      clock->wait_for_timers(idle_timers, 1s);
    }
  }
  std::vector<WriteCall> writes() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::vector<TriggerMessage> take_triggers() {
    std::vector<TriggerMessage> out;
    while (auto t = triggers_rx->try_recv()) out.push_back(std::move(*t));
    return out;
  }
  std::vector<FrameLinkerMessage> take_linker() {
    std::vector<FrameLinkerMessage> out;
    while (auto m = linker_rx->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  std::int64_t count(std::string_view where = "1") {
    auto c = std::move(*db::Connection::open((dir / "db.sqlite").string()));
    return *db::query_one<std::int64_t>(c, fmt::format("SELECT COUNT(*) FROM ui_events WHERE {}", where));
  }
  std::size_t logged(log::Level level, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : logs->lines()) n += l.level == level && l.message.find(needle) != std::string::npos;
    return n;
  }
  void finish() {
    stop->store(true);
    for (int i = 0; i < 400 && !task_done(); ++i) {
      clock->advance(50ms);
      std::this_thread::sleep_for(5ms);
    }
  }
  bool task_done() { return logged(log::Level::info, "UI recording session ended") > 0; }

  void TearDown() override {
    stop->store(true);
    clock->advance(20s);
    (void)rt->block_on(task.join());
    (void)rt->block_on(database->close());
    rt.reset();
    log::install(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(UiRecorderRows, RowsAndTriggersPerEventKind) {
  const std::string sid = "sid";
  // Click: position, button data and element context with its bounds in sorted-key JSON.
  auto click = event(rec::Click{5, -7, 1, 2, {rec::ModifierMask::kCommand}});
  click.element = rec::ElementContext{rec::ElementRect{1.5, 2, 30, std::numeric_limits<double>::infinity()},
                                      "AXButton",
                                      "OK",
                                      std::nullopt,
                                      "confirm",
                                      "ok-btn"};
  auto r = ui_event_row(click, sid);
  EXPECT_EQ(r.event_type, "click");
  EXPECT_EQ(r.session_id, sid);
  EXPECT_EQ(r.timestamp, "2024-03-10T12:00:00+00:00");
  EXPECT_EQ(r.relative_ms, 1234);
  EXPECT_EQ(r.x, 5);
  EXPECT_EQ(r.y, -7);
  EXPECT_EQ(r.button, 1);
  EXPECT_EQ(r.click_count, 2);
  EXPECT_EQ(r.modifiers, rec::ModifierMask::kCommand);
  EXPECT_EQ(r.element_role, "AXButton");
  EXPECT_EQ(r.element_automation_id, "ok-btn");
  EXPECT_EQ(r.element_bounds, R"({"height":null,"width":30.0,"x":1.5,"y":2.0})");
  EXPECT_FALSE(r.text_content);
  auto t = ui_event_trigger(click, r, false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, CaptureTriggerKind::Click);
  EXPECT_EQ(t->position, (ScreenPoint{5, -7}));
  EXPECT_EQ(t->click.click_count, 2);

  // Window focus without a title: the text is the application name, the trigger's title empty.
  auto focus = event(rec::WindowFocus{"Mail", std::nullopt}, "Editor", "old title");
  r = ui_event_row(focus, sid);
  EXPECT_EQ(r.text_content, "Mail");
  EXPECT_EQ(r.text_length, 4);
  EXPECT_EQ(r.app_name, "Mail");
  EXPECT_FALSE(r.window_title);
  t = ui_event_trigger(focus, r, false);
  EXPECT_EQ(t->kind, CaptureTriggerKind::WindowFocus);
  EXPECT_EQ(t->window_title, "");
  EXPECT_FALSE(ui_event_trigger(focus, r, true));

  auto sw = event(rec::AppSwitch{"Terminal", 4242});
  r = ui_event_row(sw, sid);
  EXPECT_EQ(r.app_name, "Terminal");
  EXPECT_EQ(r.app_pid, 4242);
  EXPECT_EQ(r.window_title, "notes.txt");
  EXPECT_EQ(ui_event_trigger(sw, r, false)->app_name, "Terminal");
  EXPECT_FALSE(ui_event_trigger(sw, r, true));

  auto clip = event(rec::Clipboard{std::string("héllo"), 'c'});
  r = ui_event_row(clip, sid);
  EXPECT_EQ(r.modifiers, 'c');
  EXPECT_EQ(r.text_length, 6);  // bytes
  EXPECT_EQ(ui_event_trigger(clip, r, false)->kind, CaptureTriggerKind::Clipboard);

  const struct {
    rec::UiEventData data;
    std::optional<CaptureTriggerKind> trigger;
  } kinds[] = {{rec::Key{1, {}}, CaptureTriggerKind::KeyPress},
               {rec::Text{2, "hi"}, CaptureTriggerKind::TypingPause},
               {rec::Move{1, 2}, std::nullopt},
               {rec::Scroll{1, 2, 0, -3}, std::nullopt}};
  for (const auto& k : kinds) {
    auto e = event(k.data);
    auto row = ui_event_row(e, sid);
    auto trig = ui_event_trigger(e, row, false);
    SCOPED_TRACE(row.event_type);
    EXPECT_EQ(trig.has_value(), k.trigger.has_value());
    if (trig && k.trigger) {
      EXPECT_EQ(trig->kind, *k.trigger);
    }
  }
}

TEST_F(UiRecorderTest, FullBatchIsWrittenAtOnceAndAQuietOneAfterTheInterval) {
  const auto before = ui_recorder_status().events_inserted.load();
  start();
  for (int i = 0; i < 100; ++i) push(key());
  settle();
  auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rows, 100u);
  EXPECT_EQ(w[0].at, t0);  // no time passed

  for (int i = 0; i < 5; ++i) push(key());
  settle();
  run_for(900ms);
  EXPECT_EQ(writes().size(), 1u);
  run_for(200ms);
  w = writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].rows, 5u);
  EXPECT_GE(w[1].at - w[0].at, 1000ms);
  EXPECT_LE(w[1].at - w[0].at, 1050ms);
  EXPECT_EQ(count("event_type = 'key' AND key_code = 36 AND frame_id IS NULL"), 105);
  EXPECT_EQ(ui_recorder_status().events_inserted.load() - before, 105u);
  EXPECT_GT(ui_recorder_status().last_event_at.load(), 0u);
}

TEST_F(UiRecorderTest, SwitchesOffAndIgnoredWindowsDecideRowsAndTriggers) {
  with_capture();
  rows.keyboard_rows = false;
  rows.clipboard_rows = false;
  ignored = {"Vault"};
  start();
  push(key());                                                              // trigger, no row
  push(event(rec::Clipboard{std::string("x"), 'c'}));                       // trigger, no row
  push(event(rec::AppSwitch{"Vault", 7}));                                  // ignored: neither
  push(event(rec::WindowFocus{"Mail", std::string("Vault — Passwords")}));  // ignored title: neither
  push(event(rec::AppSwitch{"Mail", 8}));                                   // both, linked
  settle();
  const auto trig = take_triggers();
  ASSERT_EQ(trig.size(), 3u);
  EXPECT_EQ(trig[0].trigger.kind, CaptureTriggerKind::KeyPress);
  EXPECT_FALSE(trig[0].corr_id);
  EXPECT_EQ(trig[1].trigger.kind, CaptureTriggerKind::Clipboard);
  EXPECT_FALSE(trig[1].corr_id);
  EXPECT_EQ(trig[2].trigger.kind, CaptureTriggerKind::AppSwitch);
  EXPECT_EQ(trig[2].trigger.app_name, "Mail");
  ASSERT_TRUE(trig[2].corr_id);
  finish();
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count("event_type = 'app_switch' AND text_content = 'Mail' AND app_pid = 8"), 1);
  const auto persisted = take_linker();
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].kind, FrameLinkerMessage::Kind::EventPersisted);
  EXPECT_EQ(persisted[0].corr_id, *trig[2].corr_id);
}

TEST_F(UiRecorderTest, ScrollBurstSendsOneStopForItsLastEvent) {
  with_capture();
  start();
  for (int i = 0; i < 3; ++i) {
    push(scroll(static_cast<std::int16_t>(-1 - i)));
    settle();
    if (i < 2) run_for(100ms);
  }
  EXPECT_TRUE(take_triggers().empty());
  const auto third_at = clock->now();
  std::vector<TriggerMessage> stops;
  runtime::Instant stop_at{};
  for (int i = 0; i < 20 && stops.empty(); ++i) {
    run_for(50ms);
    stops = take_triggers();
    stop_at = clock->now();
  }
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].trigger.kind, CaptureTriggerKind::ScrollStop);
  EXPECT_GE(stop_at - third_at, 300ms);
  EXPECT_LE(stop_at - third_at, 350ms);
  run_for(1s);
  EXPECT_TRUE(take_triggers().empty());
  EXPECT_EQ(count("event_type = 'scroll' AND delta_y IN (-1, -2, -3)"), 3);
  const auto persisted = take_linker();
  ASSERT_EQ(persisted.size(), 3u);
  EXPECT_NE(persisted[0].corr_id, persisted[1].corr_id);
  EXPECT_NE(persisted[1].corr_id, persisted[2].corr_id);
  EXPECT_EQ(persisted[2].corr_id, *stops[0].corr_id);  // the third event's id
}

TEST_F(UiRecorderTest, WithoutACaptureLoopNoIdIsTakenAndRowsStayUnlinked) {
  // The channels exist but nobody listens (screen capture stopped): triggers are dropped.
  with_capture();
  triggers_rx.reset();
  start();
  push(event(rec::Click{3, 4, 0, 1, {}}));
  push(scroll(-1));
  settle();
  run_for(1500ms);
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(take_linker().empty());
}

TEST_F(UiRecorderTest, FullFrameLinkerChannelDropsTheNoticeAndWarns) {
  with_capture();
  auto [ls, lr] = runtime::mpsc::channel<FrameLinkerMessage>(1);
  links.frame_linker.emplace(std::move(ls));
  linker_rx.emplace(std::move(lr));
  start();
  push(event(rec::Click{1, 1, 0, 1, {}}));
  push(event(rec::Click{2, 2, 0, 1, {}}));
  settle();
  run_for(1100ms);
  EXPECT_EQ(count("frame_id IS NULL"), 2);
  EXPECT_EQ(take_linker().size(), 1u);
  EXPECT_EQ(
      logged(log::Level::warn, "frame linker channel full or closed; dropping event persisted (row_id=2, corr_id="),
      1u);
}

TEST_F(UiRecorderTest, FailedWritesBackOffAndTheBatchIsRetried) {
  start();
  fail_next = 4;
  for (int i = 0; i < 5; ++i) push(key());
  settle();
  run_for(17s, 100ms);
  const auto w = writes();
  ASSERT_EQ(w.size(), 5u);
  // 1 s flush interval, then 500 ms << failures: 1, 2, 4 and 8 s.
  const runtime::Duration gaps[] = {1000ms, 2000ms, 4000ms, 8000ms};
  EXPECT_GE(w[0].at - t0, 1000ms);
  EXPECT_LE(w[0].at - t0, 1100ms);
  for (std::size_t i = 1; i < w.size(); ++i) {
    EXPECT_GE(w[i].at - w[i - 1].at, gaps[i - 1]) << i;
    EXPECT_LE(w[i].at - w[i - 1].at, gaps[i - 1] + 250ms) << i;  // two 100 ms steps
    EXPECT_EQ(w[i].rows, 5u) << "rows of the failed writes are kept";
  }
  EXPECT_TRUE(w[4].ok);
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(logged(log::Level::error, "Failed to insert UI events batch: database is locked"), 3u);
  EXPECT_EQ(logged(log::Level::debug, "Failed to insert UI events batch (failure #4): database is locked"), 1u);
  EXPECT_EQ(logged(log::Level::debug, "UI recorder: backing off 8000ms after 4 failures"), 1u);

  // A success resets the count: the next quiet batch goes out after the interval, no back-off.
  push(key());
  settle();
  run_for(1100ms);
  EXPECT_EQ(writes().size(), 6u);
  EXPECT_EQ(count(), 6);
}

TEST_F(UiRecorderTest, LastingContentionKeepsOnlyTheNewestBatch) {
  rows.batch_size = 2;
  start();
  fail_next = 1000;
  push(key());
  settle();
  run_for(16s, 100ms);  // four timed attempts fail: 1 + 1 + 2 + 4 + 8 s
  ASSERT_EQ(writes().size(), 4u);
  for (int i = 0; i < 4; ++i) push(key());  // 5 rows reach the threshold kept rows allow
  run_for(1s, 100ms);
  EXPECT_EQ(logged(log::Level::warn, "UI recorder: dropped 3 old events during DB contention (kept 2)"), 1u);
  fail_next = 0;
  run_for(17s, 100ms);
  EXPECT_EQ(count(), 2);
}

TEST_F(UiRecorderTest, StopWritesWhatIsHeldBeforeTheSessionEnds) {
  start();
  for (int i = 0; i < 6; ++i) push(key());
  settle();
  ui_recorder_status().running = true;
  stop->store(true);
  push(key());  // wakes the loop, which then sees the stop with 7 rows held
  finish();
  ASSERT_TRUE(task_done());
  EXPECT_EQ(count(), 7);
  const auto lines = logs->lines();
  std::ptrdiff_t flushed = -1, ended = -1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].message == "Flushed 7 UI events to database") flushed = static_cast<std::ptrdiff_t>(i);
    if (lines[i].message.starts_with("UI recording session ended: ")) ended = static_cast<std::ptrdiff_t>(i);
  }
  EXPECT_GE(flushed, 0);
  EXPECT_GT(ended, flushed);
  EXPECT_FALSE(ui_recorder_status().running.load());
}

TEST_F(UiRecorderTest, StartFollowsThePermissions) {
  struct Case {
    rec::Permissions perms;
    bool start_fails;
    bool started;
    bool tap;
    log::Level level;
    const char* log;
  } cases[] = {
      {{false, true},
       false,
       false,
       false,
       log::Level::error,
       "Accessibility unavailable — UI event recording disabled"},
      {{true, false}, false, true, false, log::Level::warn, "Input monitoring unavailable — running in reduced mode."},
      {{true, true}, true, false, false, log::Level::error, "Failed to start UI recorder: no tap"},
      {{true, true}, false, true, true, log::Level::info, "Starting UI event capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    UiRecorderStartArgs args;
    args.config.capture_clipboard = true;
    args.db = database;
    args.writer = writer();
    args.probe = [&] { return c.perms; };
    auto [s, r] = runtime::mpsc::channel<rec::UiEvent>(10);
    auto receiver = std::make_shared<rec::EventReceiver>(std::move(r));
    int starts = 0;
    args.start = [&](rec::UiRecorderConfig,
                     rec::RecorderDeps) -> std::expected<rec::UiRecorderHandle, rec::RecorderError> {
      ++starts;
      if (c.start_fails) return std::unexpected(rec::RecorderError{rec::RecorderErrorKind::thread, "", "no tap"});
      return rec::UiRecorderHandle{std::move(*receiver), {}, std::make_shared<std::atomic<bool>>(false), {}};
    };
    auto started = rt->block_on([&]() -> boost::asio::awaitable<std::optional<UiRecorderTask>> {
      co_return start_ui_recorder(std::move(args));
    }());
    ASSERT_THAT(started, IsOk());
    EXPECT_EQ(started->has_value(), c.started);
    EXPECT_EQ(starts, c.perms.accessibility ? 1 : 0);
    auto& st = ui_recorder_status();
    EXPECT_TRUE(st.configured.load());
    EXPECT_TRUE(st.clipboard_capture.load());
    EXPECT_EQ(st.running.load(), c.started);
    EXPECT_EQ(st.input_tap_running.load(), c.tap);
    EXPECT_EQ(st.app_events_running.load(), c.started);
    EXPECT_GE(logged(c.level, c.log), 1u);
    if (*started) {
      settle();
      (*started)->stop->store(true);
      clock->advance(2s);
      (void)rt->block_on((*started)->task.join());
      EXPECT_FALSE(st.running.load());
    }
  }
  const auto j = ui_recorder_status_json(ui_recorder_status());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "running", "clipboard_capture", "input_tap_running",
                                            "app_events_running", "events_inserted", "last_event_at"}));
}

// The whole road on the real clock: the input recorder on its scripted backend, the loop, SQLite.
TEST(UiRecorderScripted, TypedTextAndAClickBecomeRowsAndTriggers) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-ui-e2e-{}", std::random_device{}());
  fs::create_directories(dir);
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  auto database = **rt->block_on(db::DatabaseManager::open((dir / "db.sqlite").string()));
  rec::TAP_ACTIVE.store(rec::TapState::undetermined);

  auto ax = std::make_shared<rec::testing::FakeAx>();
  ax->apps = {{100, "Notes", "Doc"}};
  ax->focused_pid = 100;
  ax->focused = rec::testing::FakeAx::node({{"AXRole", "AXTextField"}, {"AXTitle", "Body"}});
  UiRecorderStartArgs args;
  args.recorder_deps.ax = ax;
  args.recorder_deps.input = *a11y::input::make_scripted_input_from_text(
      R"({"events": [{"at_ms": 120, "kind": "key", "code": 4}, {"at_ms": 130, "kind": "key", "code": 14},
                     {"at_ms": 140, "kind": "key", "code": 37}, {"at_ms": 150, "kind": "key", "code": 37},
                     {"at_ms": 160, "kind": "key", "code": 31},
                     {"at_ms": 400, "kind": "click", "x": 10, "y": 40, "button": "left", "count": 1}]})",
      "e2e.json", nullptr);
  args.recorder_deps.password_pass = [](std::string_view s) { return std::string(s); };
  args.recorder_deps.data_dir = dir;
  args.rows.flush_interval_ms = 200;
  args.db = database;
  auto [ts, tr] = runtime::broadcast::channel<TriggerMessage>(4096);
  args.links.triggers.emplace(std::move(ts));
  auto [ls, lr] = frame_linker_channel();
  args.links.frame_linker.emplace(std::move(ls));

  auto started = *rt->block_on([&]() -> boost::asio::awaitable<std::optional<UiRecorderTask>> {
    co_return start_ui_recorder(std::move(args));
  }());
  ASSERT_TRUE(started);
  EXPECT_TRUE(ui_recorder_status().input_tap_running.load());
  std::this_thread::sleep_for(1200ms);
  started->stop->store(true);
  (void)rt->block_on(started->task.join());

  auto c = std::move(*db::Connection::open((dir / "db.sqlite").string()));
  const auto kinds = *db::query_all<std::string>(c, "SELECT event_type FROM ui_events ORDER BY id");
  // The typing stretch is still open at the stop: the recorder hands it over as its threads end.
  EXPECT_EQ(kinds, (std::vector<std::string>{"app_switch", "window_focus", "click", "text"}));
  EXPECT_EQ(*db::query_one<std::string>(c, "SELECT text_content FROM ui_events WHERE event_type = 'text'"), "hello");
  EXPECT_EQ(*db::query_one<std::int64_t>(c, "SELECT COUNT(DISTINCT session_id) FROM ui_events"), 1);
  EXPECT_EQ(*db::query_one<std::int64_t>(c, "SELECT x FROM ui_events WHERE event_type = 'click'"), 10);
  std::vector<CaptureTriggerKind> got;
  while (auto t = tr.try_recv()) got.push_back(t->trigger.kind);
  EXPECT_EQ(got, (std::vector<CaptureTriggerKind>{CaptureTriggerKind::AppSwitch, CaptureTriggerKind::WindowFocus,
                                                  CaptureTriggerKind::Click, CaptureTriggerKind::TypingPause}));
  std::size_t persisted = 0;
  while (auto m = lr.try_recv()) persisted += m->kind == FrameLinkerMessage::Kind::EventPersisted;
  EXPECT_EQ(persisted, 4u);
  EXPECT_FALSE(ui_recorder_status().running.load());

  rec::TAP_ACTIVE.store(rec::TapState::undetermined);
  (void)rt->block_on(database->close());
  rt.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
