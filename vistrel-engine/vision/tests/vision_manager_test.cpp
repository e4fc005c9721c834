// The vision manager over a scripted display list with fake capture and HD tasks.
#include <gtest/gtest.h>

#include "vistrel/engine/vision/manager.hpp"
#include "vistrel/screen/monitor.hpp"
#include "vistrel/testing/matchers.hpp"

#include "vision_env.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::engine;
using namespace std::chrono_literals;
using test::builtin;
using test::dell;
using test::display;
using L = log::Level;

namespace {
struct Manager : ::testing::Test {
  test::VisionEnv env;
  void SetUp() override { env.screen.set({builtin(), dell()}); }
  std::vector<std::uint32_t> active(VisionManager& vm) {
    auto ids = env.drive(vm.active_monitor_ids());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};
}  // namespace

TEST_F(Manager, AllowListTable) {
  struct Case {
    std::vector<std::string> ids;
    bool use_all;
    bool builtin, dell;
  };
  const std::vector<Case> cases = {
      {{}, false, true, true},                            // empty list: every display
      {{"DELL_2560x1440_1920,0"}, false, false, true},    // stable id
      {{"2"}, false, false, true},                        // decimal id
      {{"LG HDR_2560x1440_1920,0"}, false, false, true},  // same geometry under an older name
      {{"DELL_2560x1440_0,0"}, false, false, false},      // same name, another origin
      {{"default"}, false, true, false},                  // lone "default": the primary
      {{"default", "2"}, false, false, true},             // "default" among others is ordinary
      {{"Gone_1x1_5,5"}, true, true, true},               // use_all_monitors wins
      {{"Gone_1x1_5,5", "1"}, false, true, false},
  };
  for (const auto& c : cases) {
    auto vm = env.manager(env.config(c.ids, c.use_all));
    EXPECT_EQ(vm->is_monitor_allowed(builtin()), c.builtin) << test::fmt_list(c.ids);
    EXPECT_EQ(vm->is_monitor_allowed(dell()), c.dell) << test::fmt_list(c.ids);
  }
}

TEST_F(Manager, StartsAllowedDisplaysOnceAndStopsTwice) {
  auto vm = env.manager(env.config({"2"}));
  ASSERT_TRUE(env.drive(vm->start()));
  EXPECT_EQ(vm->status(), VisionManagerStatus::Running);
  EXPECT_EQ(env.count(L::info, "Skipping monitor 1 (Built-in_1920x1080_0,0) \u2014 not in allowed list"), 1u);
  EXPECT_EQ(env.count(L::info, "VisionManager started with 1/2 monitor(s)"), 1u);
  EXPECT_EQ(active(*vm), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(vm->has_hd_task(2));

  // What the capture task of the display is given.
  ASSERT_EQ(env.tasks.captures_started(), 1u);
  const auto& in = env.tasks.capture_inputs[0];
  EXPECT_EQ(in.device_name, "monitor_2");
  EXPECT_EQ(in.context->snapshot.folder, env.dir / "data");
  EXPECT_EQ(in.context->settings.walker.monitor_bounds.x, 1920.0);
  EXPECT_EQ(in.context->settings.walker.monitor_bounds.width, 2560.0);
  EXPECT_EQ(in.config.min_capture_interval_ms, 200u);
  EXPECT_EQ(in.config.idle_capture_interval_ms, 30000u);
  EXPECT_EQ(in.config.visual_check_interval_ms, 3000u);
  EXPECT_TRUE(in.config.capture_on_keystroke);
  EXPECT_TRUE(in.config.capture_on_clipboard);
  EXPECT_TRUE(in.triggers.has_value());
  EXPECT_TRUE(in.frame_linker.has_value());

  // A trigger reaches the display's subscription.
  (void)vm->trigger_sender().send(TriggerMessage{7, CaptureTrigger::click_at(1, 2)});
  auto got = env.tasks.capture_inputs[0].triggers->try_recv();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->corr_id, 7u);

  ASSERT_TRUE(env.drive(vm->start()));
  EXPECT_EQ(env.count(L::debug, "VisionManager already running"), 1u);
  EXPECT_EQ(env.tasks.captures_started(), 1u);

  ASSERT_TRUE(env.drive(vm->stop()));
  EXPECT_EQ(vm->status(), VisionManagerStatus::Stopped);
  EXPECT_EQ(env.count(L::info, "Stopping vision recording for monitor 2"), 1u);
  EXPECT_TRUE(active(*vm).empty());
  EXPECT_FALSE(vm->has_hd_task(2));
  ASSERT_TRUE(env.drive(vm->stop()));
  EXPECT_EQ(env.count(L::debug, "VisionManager already stopped"), 1u);
  EXPECT_EQ(env.count(L::info, "Stopping VisionManager"), 1u);

  // A later start records again (with the same, stopped focus controller).
  ASSERT_TRUE(env.drive(vm->start()));
  EXPECT_EQ(env.tasks.captures_started(), 2u);
  EXPECT_EQ(env.tasks.capture_inputs[1].focus, env.tasks.capture_inputs[0].focus);
}

TEST_F(Manager, StaleAllowListFallsBackAndClearsWhenItMatchesAgain) {
  auto vm = env.manager(env.config({"Gone_1x1_5,5"}));
  ASSERT_TRUE(env.drive(vm->start()));
  EXPECT_EQ(env.count(L::warn,
                      "VisionManager: allowlist [\"Gone_1x1_5,5\"] matched 0/2 display(s) \u2014 falling back to all "
                      "connected monitors (stale monitor_ids?)"),
            1u);
  EXPECT_EQ(env.count(L::info, "VisionManager started via stale monitor_ids fallback (2/2 monitor(s))"), 1u);
  EXPECT_TRUE(vm->allowlist_fallback_active());
  EXPECT_EQ(active(*vm), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(vm->is_monitor_allowed(display(9, "Other", 800, 600, 0, 0)));

  // A pass that lists no display of the list keeps the fallback.
  auto none = env.drive(vm->end_fallback_if_matched({builtin(), dell()}));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(vm->allowlist_fallback_active());

  // The chosen display is back: the fallback ends and the others stop.
  const auto gone = display(3, "Gone", 1, 1, 5, 5);
  env.screen.set({builtin(), dell(), gone});
  auto stopped = env.drive(vm->end_fallback_if_matched({builtin(), dell(), gone}));
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(vm->allowlist_fallback_active());
  EXPECT_EQ(env.count(L::info, "Stopping monitor 1 \u2014 allow list matches again"), 1u);
  EXPECT_EQ(env.count(L::info, "Stopping monitor 2 \u2014 allow list matches again"), 1u);
  EXPECT_TRUE(active(*vm).empty());
  EXPECT_FALSE(vm->is_monitor_allowed(builtin()));
  EXPECT_TRUE(vm->is_monitor_allowed(gone));
}

TEST_F(Manager, NothingToStartIsAnErrorWithoutFallback) {
  env.screen.set({});
  auto vm = env.manager(env.config({"2"}));
  auto r = env.drive(vm->start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "no monitors matched the allowed list (monitorIds may be stale: 0 enumerated, 0 started)");
  EXPECT_EQ(env.count(L::warn,
                      "VisionManager: no monitors matched the allowed list (0 enumerated, 0 started) \u2014 stale "
                      "monitor_ids?"),
            1u);
  EXPECT_EQ(vm->status(), VisionManagerStatus::Stopped);
  EXPECT_FALSE(vm->allowlist_fallback_active());

  // A display that vanished between listing and lookup.
  auto missing = env.drive(vm->start_monitor(9));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Monitor 9 not found");
  EXPECT_EQ(env.tasks.captures_started(), 0u);
  EXPECT_FALSE(vm->has_hd_task(9));
}

TEST_F(Manager, ReapsEndedTasksAndReplacesTheirLeftoverHdRecorder) {
  env.screen.set({builtin(), dell(), display(3, "C", 800, 600, 5000, 0), display(4, "D", 800, 600, 6000, 0)});
  env.tasks.modes = {{1, test::TaskMode::Exit}, {2, test::TaskMode::Panic}, {4, test::TaskMode::Cancelled}};
  auto vm = env.manager(env.config());
  ASSERT_TRUE(env.drive(vm->start()));
  // The three tasks end on their own on the workers; each reap collects what has ended.
  std::vector<std::uint32_t> left;
  for (int i = 0; i < 500 && left != std::vector<std::uint32_t>{3}; ++i) {
    std::this_thread::sleep_for(2ms);
    left = active(*vm);
  }
  EXPECT_EQ(left, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(
      env.count(L::debug,
                "monitor 1 capture task exited (see prior error log for cause), will be restarted by monitor watcher"),
      1u);
  EXPECT_EQ(
      env.count(L::error,
                "monitor 2 capture task panicked: boom (St13runtime_error), will be restarted by monitor watcher"),
      1u);
  EXPECT_EQ(env.count(L::info, "monitor 4 capture task was cancelled"), 1u);
  EXPECT_TRUE(vm->has_hd_task(1));  // reaping leaves the HD recorders alone

  // Restarting display 1 aborts its leftover HD recorder before registering the new one.
  env.tasks.modes[1] = test::TaskMode::Run;
  ASSERT_TRUE(env.drive(vm->start_monitor(1)));
  ASSERT_TRUE(env.run_until([&] {
    std::lock_guard lk(env.tasks.mu);
    return env.tasks.hd_cancelled.size() == 1;
  }));
  EXPECT_EQ(env.tasks.hd_cancelled, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(std::count(env.tasks.hd_started.begin(), env.tasks.hd_started.end(), 1u), 2);
  EXPECT_TRUE(vm->has_hd_task(1));

  // Starting a display that records spawns nothing.
  ASSERT_TRUE(env.drive(vm->start_monitor(1)));
  EXPECT_EQ(env.count(L::debug, "Monitor 1 is already recording"), 1u);

  // A display whose capture task was reaped still loses its HD recorder on stop.
  ASSERT_TRUE(env.drive(vm->stop_monitor(2)));
  EXPECT_EQ(env.count(L::debug, "Monitor 2 was not recording"), 1u);
  EXPECT_FALSE(vm->has_hd_task(2));
}

TEST_F(Manager, StopMovesOnFromACaptureTaskThatIgnoresItsAbort) {
  env.tasks.modes = {{1, test::TaskMode::Stubborn}};
  auto vm = env.manager(env.config());
  ASSERT_TRUE(env.drive(vm->start()));
  for (int i = 0; i < 1000 && env.tasks.blocked.load() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(env.tasks.blocked.load(), 1);
  const auto before = env.vr.clock->now();
  // Monitor 2's task ends in real time once aborted; its 3 s wait must not be skipped before that.
  ASSERT_TRUE(env.drive(vm->stop(), 50ms));
  EXPECT_EQ(env.count(L::warn, "monitor 1 capture task did not finish within 3s after abort, moving on"), 1u);
  EXPECT_EQ(env.count(L::warn, "monitor 2 capture task did not finish within 3s after abort, moving on"), 0u);
  EXPECT_EQ(env.count(L::info, "Stopping vision recording for monitor 2"), 1u);
  EXPECT_EQ(env.tasks.capture_cancelled.count(2), 1u);
  EXPECT_GE(env.vr.clock->now() - before, 3500ms);  // 3 s wait plus the 500 ms settle
  EXPECT_EQ(vm->status(), VisionManagerStatus::Stopped);
}

TEST_F(Manager, QualityPresetsAndPowerProfile) {
  struct Case {
    std::string preset;
    std::uint8_t quality;
    std::uint32_t width;
  };
  for (const Case& c :
       std::vector<Case>{{"low", 60, 1280}, {"high", 85, 3840}, {"max", 92, 0}, {"balanced", 80, 1920}}) {
    EXPECT_EQ(preset_quality(c.preset), c.quality) << c.preset;
    EXPECT_EQ(preset_max_width(c.preset), c.width) << c.preset;
  }
  EXPECT_EQ(snapshot_quality_for("max", 0), 1);
  EXPECT_EQ(snapshot_quality_for("low", 75), 60);

  auto cfg = env.config({"1"});
  cfg.video_quality = "max";
  screen::set_max_capture_width(1234);
  auto vm = env.manager(cfg);
  ASSERT_TRUE(env.drive(vm->start()));
  EXPECT_EQ(screen::max_capture_width(), 0u);
  EXPECT_EQ(env.tasks.capture_inputs.at(0).context->snapshot.quality, 92);
  EXPECT_EQ(env.tasks.capture_inputs.at(0).context->snapshot.max_width, 0u);

  // Under a profile whose quality is 40 the snapshots follow it; the loop keeps the preset.
  auto [tx, rx] = runtime::watch::channel(PowerProfile::for_tier(PowerTier::Saver));
  auto vm40 = env.manager(cfg, [&](VisionManager& m) { m.with_power_profile(rx); });
  ASSERT_TRUE(env.drive(vm40->start()));
  const auto& in = env.tasks.capture_inputs.at(1);
  EXPECT_EQ(in.context->snapshot.quality, 40);
  EXPECT_EQ(in.context->snapshot_quality->load(), 40);
  EXPECT_EQ(in.config.snapshot_quality, 92);
  EXPECT_TRUE(in.power.has_value());
  screen::set_max_capture_width(0);
}
