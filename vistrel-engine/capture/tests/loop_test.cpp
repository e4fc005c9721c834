// The capture loop on virtual time with a scripted gate.
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/engine/capture/event_driven_capture.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/screen/screenshot.hpp"
#include "vistrel/testing/log_capture.hpp"

using namespace vistrel::engine;
namespace vr = vistrel::runtime;
namespace vs = vistrel::screen;
using namespace std::chrono_literals;
using K = CaptureGateOutcome::Kind;
using boost::asio::awaitable;

namespace {

vs::RgbaFrame flat(std::uint8_t v) {
  vs::RgbaFrame f;
  f.width = 64;
  f.height = 32;
  f.data.assign(64 * 32 * 4, v);
  return f;
}

vs::MonitorHandle monitor(std::uint32_t id, std::int32_t x) {
  vs::MonitorDetails d;
  d.name = "Display";
  d.width = 1920;
  d.height = 1080;
  d.x = x;
  return vs::MonitorHandle::without_record(id, d, true);
}

struct Call {
  std::string label;
  vr::Duration at;
};

// The loop takes a trigger in real time: polls `done` with a bound that a loaded machine meets,
// so virtual time moves on only once the loop has answered.
template <class P>
bool eventually(P done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Env {
  std::shared_ptr<vr::VirtualClock> clock = std::make_shared<vr::VirtualClock>();
  std::unique_ptr<vr::Runtime> rt;
  std::shared_ptr<vistrel::testing::LogCapture> logs = vistrel::testing::LogCapture::install();
  vr::Instant start;
  std::mutex mu;
  std::vector<Call> calls;
  std::set<std::size_t> hang_calls;  // 1-based gate calls that never finish
  vr::Notify never;                  // what a hanging gate waits for (no timer of its own)
  std::vector<vr::Duration> shots;   // virtual instants of loop screenshots
  vs::RgbaFrame screen = flat(200);
  std::function<CaptureGateOutcome(const CaptureGateRequest&)> script = [](const CaptureGateRequest&) {
    CaptureGateOutcome o;
    o.kind = K::Captured;
    o.result.emplace();
    o.result->frame_id = 7;
    return o;
  };
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<vr::broadcast::Receiver<TriggerMessage>> rx;
  vr::broadcast::Sender<TriggerMessage> tx;
  std::optional<vr::mpsc::Receiver<FrameLinkerMessage>> linker_rx;
  std::optional<FrameLinkerSender> linker_tx;
  vr::JoinHandle<std::expected<void, CaptureError>> loop;

  Env() : tx(make_channel()) {
    rt = std::move(*vr::Runtime::create({.worker_threads = 1, .blocking_threads = 1, .clock = clock}));
    start = clock->now();
    auto [ltx, lrx] = vr::mpsc::channel<FrameLinkerMessage>(1024);
    linker_tx = std::move(ltx);
    linker_rx.emplace(std::move(lrx));
    vistrel::events::SCREEN_IS_LOCKED = false;
    vistrel::events::SCHEDULE_PAUSED = false;
    vistrel::events::DRM_CONTENT_PAUSED = false;
    vs::detail::MonitorCaptureFns fns;
    fns.whole = [this](const vs::MonitorHandle& m) { return fns_whole(m); };
    fns.excluding = [this](const vs::MonitorHandle& m, const std::vector<std::uint32_t>&) { return fns_whole(m); };
    vs::detail::set_monitor_capture_fns(fns);
  }
  ~Env() { vs::detail::set_monitor_capture_fns({}); }
  // The scripted screen: records when the loop took a screenshot.
  std::expected<vs::RgbaFrame, vs::ScreenCaptureError> fns_whole(const vs::MonitorHandle&) {
    std::lock_guard lk(mu);
    shots.push_back(clock->now() - start);
    return screen;
  }
  vr::broadcast::Sender<TriggerMessage> make_channel() {
    auto [s, r] = vr::broadcast::channel<TriggerMessage>(16);
    rx.emplace(std::move(r));
    return s;
  }
  CaptureLoopInputs inputs(EventDrivenCaptureConfig cfg = {}, std::uint32_t id = 1, std::int32_t x = 0) {
    CaptureLoopInputs in;
    in.monitor = monitor(id, x);
    in.monitors = std::vector<vs::MonitorHandle>{monitor(1, 0), monitor(2, 1920)};
    in.triggers = std::move(*rx);
    in.stop = stop;
    in.frame_linker = linker_tx;
    in.config = cfg;
    in.metrics = std::make_shared<vs::VisionPipelineMetrics>();
    CaptureContext ctx;
    ctx.snapshot_quality = std::make_shared<std::atomic<std::uint8_t>>(cfg.snapshot_quality);
    in.context = std::make_shared<const CaptureContext>(ctx);
    in.gate = [this](CaptureGateRequest r) -> awaitable<CaptureGateOutcome> {
      bool hang = false;
      {
        std::lock_guard lk(mu);
        calls.push_back({std::string(r.trigger.label()), clock->now() - start});
        hang = hang_calls.contains(calls.size());
      }
      if (hang) co_await never.notified();
      co_return script(r);
    };
    return in;
  }
  void run(CaptureLoopInputs in) { loop = rt->spawn("loop", event_driven_capture_loop(std::move(in))); }
  // Moves virtual time to `until` (from the start), one pending deadline at a time.
  void advance_until(vr::Duration until) {
    while (clock->now() - start < until) {
      ASSERT_TRUE(clock->wait_for_timers(1, 2s));
      // Let the loop settle: a gate's deadline timer is pending only while the gate runs.
      std::this_thread::sleep_for(3ms);
      auto next = clock->next_deadline();
      if (next && *next - start > until) {
        clock->advance_to(start + until);
        break;
      }
      clock->advance_to_next();
    }
  }
  void finish() {
    stop->store(true);
    while (!loop.is_finished()) {
      if (clock->wait_for_timers(1, 50ms)) clock->advance_to_next();
    }
    auto r = rt->block_on(loop.join());
    ASSERT_TRUE(r && *r);
  }
  std::vector<Call> taken() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::vector<vr::Duration> screenshots() {
    std::lock_guard lk(mu);
    return shots;
  }
  std::vector<FrameLinkerMessage> linker() {
    std::vector<FrameLinkerMessage> out;
    while (auto m = linker_rx->try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

EventDrivenCaptureConfig quiet() {
  EventDrivenCaptureConfig c;
  c.visual_check_interval_ms = 0;
  return c;
}

}  // namespace

TEST(CaptureLoop, StartupCaptureAndStaggeredIdle) {
  EXPECT_EQ(idle_stagger_ms({monitor(1, 0), monitor(2, 1920)}, 1, 30000), 15000u);
  EXPECT_EQ(idle_stagger_ms({monitor(1, 0), monitor(2, 1920)}, 2, 30000), 30000u);
  EXPECT_EQ(idle_stagger_ms({}, 5, 30000), 30000u);
  EXPECT_EQ(idle_stagger_ms({monitor(1, 0)}, 1, 0), 1u);
  for (auto [id, x, idle_at] : {std::tuple{1u, 0, 15500ms}, std::tuple{2u, 1920, 30500ms}}) {
    Env env;
    env.run(env.inputs(quiet(), id, x));
    env.advance_until(idle_at + 300ms);
    auto calls = env.taken();
    ASSERT_EQ(calls.size(), 2u) << id;
    EXPECT_EQ(calls[0].label, "manual");
    EXPECT_EQ(calls[0].at, 500ms);
    EXPECT_EQ(calls[1].label, "idle");
    EXPECT_GE(calls[1].at, idle_at);
    EXPECT_LE(calls[1].at, idle_at + 250ms);
    env.finish();
    EXPECT_EQ(env.logs->count("event-driven capture loop exited for monitor"), 1u);
  }
}

TEST(CaptureLoop, FailureBackOffAndRecovery) {
  Env env;
  int n = 0;
  env.script = [&](const CaptureGateRequest& r) {
    CaptureGateOutcome o;
    if (r.trigger.kind == CaptureTriggerKind::Manual || ++n > 6) {
      o.kind = K::Captured;
      o.result.emplace();
      o.result->frame_id = 9;
      return o;
    }
    o.kind = K::Failed;
    o.error = CaptureError::make(CaptureError::Kind::Screenshot, "boom");
    return o;
  };
  auto cfg = quiet();
  cfg.idle_capture_interval_ms = 1000;
  env.run(env.inputs(cfg));
  env.advance_until(20s);
  auto calls = env.taken();
  ASSERT_GE(calls.size(), 8u);
  // Gaps after failure k (calls[k] is the k-th failure): idle 1 s, plus min(k/3, 30) s of sleep from k = 3.
  const vr::Duration extra[] = {0s, 0s, 0s, 1s, 1s, 1s, 2s};
  for (int k = 1; k <= 6; ++k) {
    const auto gap = calls[k + 1].at - calls[k].at;
    EXPECT_GE(gap, extra[k]) << k;
    EXPECT_LE(gap, extra[k] + 1250ms) << k;
  }
  EXPECT_EQ(env.logs->count("event capture failed (trigger=idle, monitor=1): boom"), 1u);
  EXPECT_EQ(env.logs->count("monitor 1 capture error #2: boom"), 1u);
  EXPECT_EQ(env.logs->count("monitor 1 capture recovered after 6 consecutive errors"), 1u);
  env.finish();
}

TEST(CaptureLoop, DebounceAndLag) {
  Env env;
  auto cfg = quiet();
  cfg.min_capture_interval_ms = 1000;
  env.run(env.inputs(cfg));
  env.advance_until(600ms);  // start-up capture stored frame 7
  // A click inside the debounce window goes onto the stored frame.
  ASSERT_TRUE(env.tx.send(TriggerMessage{11, CaptureTrigger::click_at(5, 5)}));
  ASSERT_TRUE(eventually([&] { return env.logs->count("event capture debounced (trigger=click, monitor=1)"); }));
  env.advance_until(850ms);
  auto msgs = env.linker();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, FrameLinkerMessage::Kind::FrameCaptured);
  EXPECT_EQ(msgs[0].frame_id, 7);
  EXPECT_EQ(msgs[0].corr_ids, (std::vector<std::uint64_t>{11}));
  EXPECT_EQ(env.taken().size(), 1u);
  EXPECT_EQ(env.logs->count("event capture debounced (trigger=click, monitor=1)"), 1u);
  // 50 messages into a 16-slot channel, none for this monitor: Lagged and a Manual capture.
  // The runtime's one worker is held while they are sent, so the loop cannot read along and must lag.
  std::promise<void> held, release;
  auto release_seen = release.get_future().share();
  auto hold = [&held, release_seen]() -> awaitable<void> {
    held.set_value();
    release_seen.wait();
    co_return;
  };
  auto holder = env.rt->spawn("hold", hold());
  held.get_future().wait();
  for (std::uint64_t i = 0; i < 50; ++i) (void)env.tx.send(TriggerMessage{100 + i, CaptureTrigger::click_at(2000, 5)});
  release.set_value();
  ASSERT_TRUE(eventually([&] { return env.logs->contains("trigger channel lagged by"); }));
  env.advance_until(2s);
  msgs = env.linker();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].kind, FrameLinkerMessage::Kind::TriggersDropped);
  EXPECT_EQ(msgs[0].reason, DropReason::Lagged);
  EXPECT_TRUE(msgs[0].corr_ids.empty());
  auto calls = env.taken();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].label, "manual");
  env.finish();
}

TEST(CaptureLoop, PowerProfileQualityAndHdOverride) {
  struct Hd : HdSessionSource {
    std::atomic<bool> active{false};
    HdSession hd_session() override { return {active.load(), 100}; }
  };
  Env env;
  auto [ptx, prx] = vr::watch::channel(PowerProfile::for_tier(PowerTier::Performance));
  auto in = env.inputs(quiet());
  auto quality = std::const_pointer_cast<CaptureContext>(in.context)->snapshot_quality;
  in.power = std::move(prx);
  in.power_version = 0;
  auto hd = std::make_shared<Hd>();
  in.hd = hd;
  env.run(std::move(in));
  env.advance_until(1s);
  ptx.send(PowerProfile::for_tier(PowerTier::Saver));
  env.advance_until(1500ms);
  ptx.send(PowerProfile::for_tier(PowerTier::Performance));
  env.advance_until(2s);
  EXPECT_EQ(quality->load(), 40);
  EXPECT_EQ(env.logs->count("applying power profile Saver to monitor 1"), 1u);
  hd->active = true;
  env.advance_until(2500ms);
  hd->active = false;
  env.advance_until(3s);
  EXPECT_EQ(env.logs->count("high-fps: monitor 1 dropping min_capture_interval_ms 200 -> 100 ms"), 1u);
  EXPECT_EQ(env.logs->count("high-fps: monitor 1 restoring min_capture_interval_ms 100 -> 200 ms"), 1u);
  env.finish();
}

TEST(CaptureLoop, PauseDrainsAndChannelCloseGoesPollingOnly) {
  Env env;
  vistrel::events::SCHEDULE_PAUSED = true;
  auto cfg = quiet();
  cfg.idle_capture_interval_ms = 1000;
  env.run(env.inputs(cfg));
  env.advance_until(300ms);
  (void)env.tx.send(TriggerMessage{5, CaptureTrigger::of(CaptureTriggerKind::KeyPress)});
  env.advance_until(1s);
  auto msgs = env.linker();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].reason, DropReason::Paused);
  EXPECT_EQ(env.logs->count("skipping initial capture for monitor 1"), 1u);
  EXPECT_EQ(env.logs->count("monitor 1: entering pause state"), 1u);
  EXPECT_TRUE(env.taken().empty());
  vistrel::events::SCHEDULE_PAUSED = false;
  env.tx = vr::broadcast::channel<TriggerMessage>(1).first;  // the last sender of the loop's channel goes away
  env.advance_until(3500ms);
  EXPECT_EQ(env.logs->count("trigger channel closed for monitor 1, continuing with polling-only mode"), 1u);
  auto calls = env.taken();
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c.label, "idle");
  env.finish();
}

namespace {

CaptureGateOutcome captured_with(const vs::RgbaFrame& image) {
  CaptureGateOutcome o;
  o.kind = K::Captured;
  o.result.emplace();
  o.result->frame_id = 7;
  o.image = image;
  return o;
}

std::uint64_t wall_ms(vr::VirtualClock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count());
}

struct ScriptedFocus : FocusSource {
  std::atomic<FocusState> state{FocusState::Focused};
  std::shared_ptr<vr::Notify> notify = std::make_shared<vr::Notify>();
  FocusState focus_state(const MonitorIdentity&) override { return state.load(); }
  std::shared_ptr<vr::Notify> monitor_notify(std::uint32_t) override { return notify; }
};

void expect_between(vr::Duration v, vr::Duration lo, vr::Duration hi, const std::string& what) {
  EXPECT_GE(v, lo) << what;
  EXPECT_LE(v, hi) << what;
}

}  // namespace

TEST(CaptureLoop, VisualChecksBackOffOnAnUnchangingScreen) {
  Env env;
  env.script = [&env](const CaptureGateRequest&) { return captured_with(env.screen); };
  EventDrivenCaptureConfig cfg;  // visual checks every 3 s
  cfg.idle_capture_interval_ms = 3'600'000;
  auto in = env.inputs(cfg);
  auto activity = std::make_shared<std::atomic<std::uint64_t>>(0);
  in.user_activity_ms = activity;
  env.run(std::move(in));
  env.advance_until(94s);
  auto shots = env.screenshots();
  ASSERT_EQ(shots.size(), 6u);
  // 3 s after the start, then 6, 12, 24, 24 s apart.
  expect_between(shots[0], 3s, 3250ms, "first check");
  const vr::Duration gaps[] = {6s, 12s, 24s, 24s, 24s};
  for (std::size_t i = 0; i + 1 < shots.size(); ++i) {
    expect_between(shots[i + 1] - shots[i], gaps[i], gaps[i] + 250ms, fmt::format("gap {}", i));
  }
  // A key press is captured and brings the interval back to 3 s, but no check runs while the
  // user typed less than two intervals ago: the next one comes 6 s after the typing.
  env.advance_until(100s);
  activity->store(wall_ms(*env.clock));
  const auto before = env.taken().size();
  ASSERT_TRUE(env.tx.send(TriggerMessage{3, CaptureTrigger::of(CaptureTriggerKind::KeyPress)}));
  ASSERT_TRUE(eventually([&] { return env.taken().size() > before; }));
  env.advance_until(113s);
  ASSERT_EQ(env.taken().back().label, "key_press");
  shots = env.screenshots();
  ASSERT_EQ(shots.size(), 8u);
  expect_between(shots[6], 106s, 106250ms, "after typing");  // 93 s + 24 s without the reset
  expect_between(shots[7] - shots[6], 6s, 6250ms, "doubling again from 3 s");
  env.finish();
}

TEST(CaptureLoop, VisualChecksOffAtStartTakeNoScreenshotEver) {
  Env env;
  auto [ptx, prx] = vr::watch::channel(PowerProfile::for_tier(PowerTier::Saver));
  auto focus = std::make_shared<ScriptedFocus>();
  auto in = env.inputs(quiet());
  in.power = std::move(prx);
  in.focus = focus;
  env.run(std::move(in));
  env.advance_until(1s);
  ptx.send(PowerProfile::for_tier(PowerTier::Performance));  // visual checks every 3 s
  env.advance_until(20s);
  focus->state = FocusState::Recent;  // warm checks would screenshot every 5 s
  env.advance_until(40s);
  EXPECT_EQ(env.logs->count("applying power profile Performance to monitor 1"), 1u);
  EXPECT_TRUE(env.screenshots().empty());
  env.finish();
}

TEST(CaptureLoop, DormantMonitorDropsItsTriggersAndWakesOnItsNotifier) {
  Env env;
  auto focus = std::make_shared<ScriptedFocus>();
  focus->state = FocusState::Dormant;
  EventDrivenCaptureConfig cfg;  // visual checks on: a dormant monitor still takes no screenshot
  cfg.idle_capture_interval_ms = 3'600'000;
  env.script = [&env](const CaptureGateRequest&) { return captured_with(env.screen); };
  auto in = env.inputs(cfg);
  in.focus = focus;
  env.run(std::move(in));
  env.advance_until(1s);  // the start-up capture does not ask for focus
  ASSERT_TRUE(env.tx.send(TriggerMessage{21, CaptureTrigger::of(CaptureTriggerKind::KeyPress)}));
  ASSERT_TRUE(env.tx.send(TriggerMessage{22, CaptureTrigger::click_at(5, 5)}));
  env.advance_until(12s);
  auto msgs = env.linker();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, FrameLinkerMessage::Kind::TriggersDropped);
  EXPECT_EQ(msgs[0].reason, DropReason::Other);
  EXPECT_EQ(msgs[0].corr_ids, (std::vector<std::uint64_t>{21, 22}));
  EXPECT_TRUE(env.screenshots().empty());
  ASSERT_EQ(env.taken().size(), 1u);

  // Focus comes back while the loop waits on its notifier: it resumes without waiting out the 5 s.
  focus->state = FocusState::Focused;
  ASSERT_TRUE(env.tx.send(TriggerMessage{23, CaptureTrigger::of(CaptureTriggerKind::KeyPress)}));
  focus->notify->notify_one();
  (void)eventually([&] { return env.taken().size() >= 2; });
  auto calls = env.taken();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].label, "key_press");
  EXPECT_EQ(calls[1].at, 12s);
  env.finish();
}

TEST(CaptureLoop, DeadlinesCountAsErrorsWithoutSleeping) {
  Env env;
  env.hang_calls = {1, 2, 3, 4};  // the start-up capture and three idle captures hang
  int n = 0;
  env.script = [&](const CaptureGateRequest&) {
    if (++n == 1) {  // the fourth error in a row
      CaptureGateOutcome o;
      o.kind = K::Failed;
      o.error = CaptureError::make(CaptureError::Kind::Screenshot, "boom");
      return o;
    }
    return captured_with(env.screen);
  };
  auto cfg = quiet();
  cfg.idle_capture_interval_ms = 500;
  env.run(env.inputs(cfg));
  env.advance_until(70s);
  auto calls = env.taken();
  ASSERT_GE(calls.size(), 6u);
  EXPECT_EQ(env.logs->count("startup capture timed out after 15s for monitor 1; continuing with live capture loop"),
            1u);
  EXPECT_EQ(env.logs->count("event capture timed out (trigger=idle, monitor=1) \u2014 DB pool may be saturated"), 3u);
  // Each cut-off gate costs its 15 s and the idle wait, no back-off sleep.
  for (std::size_t k = 1; k <= 3; ++k) {
    expect_between(calls[k + 1].at - calls[k].at, 15500ms, 15750ms, fmt::format("after deadline {}", k));
  }
  // The failure after three deadlines is the fourth in a row: debug line and 1 s of sleep.
  EXPECT_EQ(env.logs->count("event capture failed"), 0u);
  EXPECT_EQ(env.logs->count("monitor 1 capture error #4: boom"), 1u);
  expect_between(calls[5].at - calls[4].at, 1s, 1250ms, "after the failure");
  EXPECT_EQ(env.logs->count("monitor 1 capture recovered after 4 consecutive errors"), 1u);
  env.finish();
}

TEST(CaptureLoop, HundredthFailureWarnsAndSleepsThirtySeconds) {
  Env env;
  env.script = [](const CaptureGateRequest& r) {
    CaptureGateOutcome o;
    if (r.trigger.kind == CaptureTriggerKind::Manual) {
      o.kind = K::Skipped;
      return o;
    }
    o.kind = K::Failed;
    o.error = CaptureError::make(CaptureError::Kind::Screenshot, "boom");
    return o;
  };
  auto cfg = quiet();
  cfg.idle_capture_interval_ms = 500;
  env.run(env.inputs(cfg));
  for (vr::Duration t = 100s; env.taken().size() < 102 && t < 3000s; t += 100s) env.advance_until(t);
  auto calls = env.taken();
  ASSERT_GE(calls.size(), 102u);  // calls[k] is the k-th failure
  EXPECT_EQ(env.logs->count("monitor 1 capture error #99: boom"), 1u);
  EXPECT_EQ(env.logs->count("monitor 1 capture error #100"), 0u);
  EXPECT_EQ(env.logs->count("monitor 1 capture still failing (100 consecutive errors): boom"), 1u);
  expect_between(calls[101].at - calls[100].at, 30s, 30250ms, "after the 100th");
  expect_between(calls[90].at - calls[89].at, 29s, 29250ms, "after the 89th");  // 89 / 3 = 29
  env.finish();
}

TEST(CaptureLoop, OneOfThreeLoopsTakesTheInvalidation) {
  Env env;
  const std::vector<vs::MonitorHandle> all = {monitor(1, 0), monitor(2, 1920), monitor(3, 3840)};
  std::vector<vr::JoinHandle<std::expected<void, CaptureError>>> loops;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    auto in = env.inputs(quiet(), id, static_cast<std::int32_t>((id - 1) * 1920));
    in.triggers.reset();  // polling only: the loops need no channel here
    in.monitors = all;
    loops.push_back(env.rt->spawn("loop", event_driven_capture_loop(std::move(in))));
  }
  env.advance_until(1s);
  vistrel::events::CAPTURE_INVALIDATE_REQUESTED = true;
  env.advance_until(3s);
  EXPECT_FALSE(vistrel::events::CAPTURE_INVALIDATE_REQUESTED.load());
  EXPECT_EQ(env.logs->count("invalidating persistent streams after unlock/wake for monitor"), 1u);
  env.stop->store(true);
  for (auto& l : loops) {
    while (!l.is_finished()) {
      if (env.clock->wait_for_timers(1, 50ms)) env.clock->advance_to_next();
    }
    auto r = env.rt->block_on(l.join());
    EXPECT_TRUE(r && *r);
  }
}

TEST(CaptureLoop, DebounceWindowByTrigger) {
  struct Row {
    std::string name;
    bool frame_stored;  // by the start-up capture
    CaptureTrigger trigger;
    bool captured;
    std::string line;
    std::optional<DropReason> dropped;
  };
  const std::vector<Row> rows = {
      {"typing pause bypasses", true, CaptureTrigger::of(CaptureTriggerKind::TypingPause), true,
       "event capture bypassing debounce (trigger=typing_pause, monitor=1)", std::nullopt},
      {"click before any frame", false, CaptureTrigger::click_at(5, 5), false,
       "event capture debounced (trigger=click, monitor=1)", DropReason::Other},
  };
  for (const auto& row : rows) {
    Env env;
    env.script = [&](const CaptureGateRequest& r) {
      CaptureGateOutcome o = captured_with(env.screen);
      if (r.trigger.kind == CaptureTriggerKind::Manual && !row.frame_stored) o = CaptureGateOutcome{};  // Skipped
      return o;
    };
    env.run(env.inputs(quiet()));  // minimum interval 200 ms
    env.advance_until(600ms);      // 100 ms after the start-up capture
    ASSERT_TRUE(env.tx.send(TriggerMessage{31, row.trigger}));
    ASSERT_TRUE(eventually([&] {
      return env.logs->count(row.line) >= 1 && env.taken().size() >= (row.captured ? 2u : 1u);
    })) << row.name;
    env.advance_until(700ms);
    const auto calls = env.taken();
    ASSERT_EQ(calls.size(), row.captured ? 2u : 1u) << row.name;
    if (row.captured) {
      EXPECT_EQ(calls[1].at, 600ms) << row.name;
    }
    EXPECT_EQ(env.logs->count(row.line), 1u) << row.name;
    const auto msgs = env.linker();
    if (row.dropped) {
      ASSERT_EQ(msgs.size(), 1u) << row.name;
      EXPECT_EQ(msgs[0].kind, FrameLinkerMessage::Kind::TriggersDropped) << row.name;
      EXPECT_EQ(msgs[0].reason, *row.dropped) << row.name;
      EXPECT_EQ(msgs[0].corr_ids, (std::vector<std::uint64_t>{31})) << row.name;
    }
    env.finish();
  }
}

TEST(CaptureLoop, HeldSwitchIsStillCapturedAfterTheChannelCloses) {
  Env env;
  auto cfg = quiet();
  cfg.idle_capture_interval_ms = 2000;
  env.run(env.inputs(cfg));
  env.advance_until(1s);
  ASSERT_TRUE(env.tx.send(TriggerMessage{41, CaptureTrigger::app_switch("Mail")}));
  env.advance_until(1100ms);
  env.tx = vr::broadcast::channel<TriggerMessage>(1).first;  // the loop's channel closes
  env.advance_until(6s);
  EXPECT_EQ(env.logs->count("trigger channel closed for monitor 1, continuing with polling-only mode"), 1u);
  const auto calls = env.taken();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1].label, "app_switch");
  expect_between(calls[1].at, 1500ms, 1750ms, "held 500 ms");
  for (std::size_t i = 2; i < calls.size(); ++i) EXPECT_EQ(calls[i].label, "idle") << i;
  const auto msgs = env.linker();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, FrameLinkerMessage::Kind::FrameCaptured);
  EXPECT_EQ(msgs[0].corr_ids, (std::vector<std::uint64_t>{41}));
  env.finish();
}
