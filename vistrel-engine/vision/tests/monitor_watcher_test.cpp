// The monitor watcher on virtual time: scripted displays, fake audio control and permission
// reports, a fake DRM re-check, and a subscriber on the event bus.
#include "vistrel/engine/vision/monitor_watcher.hpp"

#include <gtest/gtest.h>

#include "vistrel/events/events_manager.hpp"

#include "vision_env.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::builtin;
using test::dell;
using test::display;
using L = log::Level;
using Json = nlohmann::ordered_json;

namespace {

struct Permission {
  bool granted;
  std::optional<std::string> reason;
  bool operator==(const Permission&) const = default;
};

struct Watcher : ::testing::Test {
  test::VisionEnv env;
  std::shared_ptr<VisionManager> vm;
  std::optional<events::EventSubscription<Json>> topology;
  std::mutex mu;
  std::vector<std::string> audio_calls;
  std::vector<Permission> permissions;
  std::vector<runtime::Instant> recheck_times;
  std::function<bool()> recheck = [] { return true; };
  std::function<void(std::string_view)> on_audio;
  runtime::JoinHandle<void> task;

  void SetUp() override {
    env.vr.rt->block_on([&]() -> awaitable<void> {
      // A stale signal from an earlier test must not start a pass early.
      (void)co_await events::DISPLAY_CHANGE_NOTIFY.notified_for(0s);
      (void)co_await events::SCREEN_UNLOCK_NOTIFY.notified_for(0s);
      topology.emplace(events::subscribe_to_event(std::string(TOPOLOGY_EVENT)));
      co_return;
    }());
  }
  void TearDown() override {
    task.abort();
    if (vm) (void)env.vr.rt->block_on(task.join());
    events::SCHEDULE_PAUSED = false;
    events::SCHEDULE_AUDIO_PAUSED = false;
  }

  AudioControl::Op audio_op(std::string name) {
    return [this, name]() -> awaitable<std::expected<void, std::string>> { return record_audio(this, name); };
  }
  static awaitable<std::expected<void, std::string>> record_audio(Watcher* self, std::string name) {
    {
      std::lock_guard lk(self->mu);
      self->audio_calls.push_back(name);
    }
    if (self->on_audio) self->on_audio(name);
    co_return std::expected<void, std::string>{};
  }

  MonitorWatcherDeps deps(bool with_audio = true) {
    MonitorWatcherDeps d;
    if (with_audio) {
      d.audio_manager =
          AudioControl{audio_op("start"), audio_op("stop"), audio_op("pause_output"), audio_op("resume_output")};
    }
    d.permission_check = [this](std::string_view kind, bool granted, std::optional<std::string> reason) {
      EXPECT_EQ(kind, "screen_recording");
      std::lock_guard lk(mu);
      permissions.push_back({granted, std::move(reason)});
    };
    d.drm_recheck = [this] {
      {
        std::lock_guard lk(mu);
        recheck_times.push_back(env.vr.clock->now());
      }
      return recheck();
    };
    return d;
  }

  void make_manager(std::vector<std::string> ids = {}) { vm = env.manager(env.config(std::move(ids))); }
  void start_manager() { ASSERT_TRUE(env.drive(vm->start())); }
  void spawn_watcher(bool with_audio = true) {
    task = runtime::spawn(env.vr.rt->handle(), "watcher", monitor_watcher_task(vm, deps(with_audio)));
  }
  int listings() {
    std::lock_guard lk(env.screen.mu);
    return env.screen.listings;
  }
  // Lets the watcher run `n` more listings (display passes or retries).
  bool passes(int n) {
    const int target = listings() + n;
    return env.run_until([&] { return listings() >= target; });
  }
  std::vector<Json> events() {
    std::vector<Json> out;
    while (auto ev = topology->try_next()) out.push_back(ev->data);
    return out;
  }
  // Real-time wait for work the watcher does without the clock moving.
  static bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }
  std::vector<std::string> audio() {
    std::lock_guard lk(mu);
    return audio_calls;
  }
};

}  // namespace

TEST_F(Watcher, StartupWithoutPermissionRetriesThenReportsTheGrantOnce) {
  env.screen.fail(screen::MonitorListError::Kind::PermissionDenied);
  make_manager();
  ASSERT_FALSE(env.drive(vm->start()));
  spawn_watcher();
  ASSERT_TRUE(passes(4));  // the start-up listing and three failed retries
  const std::string denied =
      "Screen recording permission denied. Vision capture is disabled. Grant access in System Settings > Privacy & "
      "Security > Screen Recording";
  EXPECT_EQ(env.count(L::warn, denied), 1u);
  EXPECT_EQ(env.count(L::warn, "VisionManager retry failed; will keep retrying"), 1u);
  EXPECT_GE(env.count(L::debug, "VisionManager retry still failing"), 1u);
  {
    std::lock_guard lk(env.screen.mu);
    const auto& t = env.screen.list_times;
    ASSERT_GE(t.size(), 5u);  // the first start, the start-up listing, three retries
    // Retries are paced by the 5 s unlock wait.
    EXPECT_EQ(t[t.size() - 1] - t[t.size() - 2], 5s);
    EXPECT_EQ(t[t.size() - 2] - t[t.size() - 3], 5s);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(permissions, (std::vector<Permission>{{false, "list_monitors PermissionDenied (startup)"}}));
  }

  env.screen.set({builtin()});
  ASSERT_TRUE(
      env.run_until([&] { return env.logged("Screen recording permission granted! Starting vision capture."); }));
  EXPECT_EQ(env.count(L::info, "VisionManager recovered after previous start failure"), 1u);
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(env.count(L::info, "Screen recording permission granted! Starting vision capture."), 1u);
  std::lock_guard lk(mu);
  EXPECT_EQ(permissions,
            (std::vector<Permission>{{false, "list_monitors PermissionDenied (startup)"}, {true, std::nullopt}}));
  EXPECT_TRUE(events().empty());
}

TEST_F(Watcher, RuntimePermissionLossIsReportedOnceEachWay) {
  env.screen.set({builtin()});
  make_manager();
  start_manager();
  spawn_watcher();
  ASSERT_TRUE(passes(2));
  env.screen.fail(screen::MonitorListError::Kind::PermissionDenied);
  ASSERT_TRUE(passes(3));
  {
    std::lock_guard lk(env.screen.mu);
    const auto& t = env.screen.list_times;
    EXPECT_EQ(t[t.size() - 1] - t[t.size() - 2], 30s);
  }
  env.screen.set({builtin()});
  ASSERT_TRUE(passes(2));
  std::lock_guard lk(mu);
  EXPECT_EQ(permissions,
            (std::vector<Permission>{{false, "list_monitors PermissionDenied (runtime)"}, {true, std::nullopt}}));
}

TEST_F(Watcher, HotPlugUnplugAndReplugFollowTheDisplays) {
  env.screen.set({builtin()});
  make_manager();
  start_manager();
  spawn_watcher();
  ASSERT_TRUE(passes(2));
  EXPECT_TRUE(events().empty());

  // Plugged in: the reconfiguration signal starts a pass at once.
  env.screen.set({builtin(), dell()});
  events::DISPLAY_CHANGE_NOTIFY.notify_one();
  ASSERT_TRUE(eventually([&] { return env.logged("New monitor 2 detected, starting recording"); }));
  std::vector<Json> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : events()) got.push_back(std::move(e));
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["added"],
            Json::parse(R"([{"id":2,"stable_id":"DELL_2560x1440_1920,0","name":"DELL","width":2560,"height":1440}])"));
  EXPECT_EQ(got[0]["removed"], Json::array());
  EXPECT_EQ(got[0]["active_count"], 2);

  // Unplugged: noticed by the 5 s poll (no reconfiguration callback registered).
  env.screen.set({builtin()});
  const auto before = env.vr.clock->now();
  ASSERT_TRUE(env.run_until([&] { return env.logged("Monitor 2 disconnected, stopping recording"); }));
  EXPECT_LE(env.vr.clock->now() - before, 5s);
  got.clear();
  ASSERT_TRUE(eventually([&] {
    for (auto& e : events()) got.push_back(std::move(e));
    return !got.empty();
  }));
  EXPECT_EQ(got[0]["removed"], Json::parse(R"([{"id":2,"name":"DELL"}])"));
  EXPECT_EQ(got[0]["active_count"], 1);

  env.screen.set({builtin(), dell()});
  ASSERT_TRUE(env.run_until([&] { return env.logged("Monitor 2 reconnected, resuming recording"); }));
  EXPECT_EQ(env.count(L::info, "New monitor 2 detected, starting recording"), 1u);
}

TEST_F(Watcher, ADisplayNeverSeenIsRemovedUnderItsId) {
  env.screen.set({builtin(), display(7, "Projector", 1280, 720, 1920, 0)});
  make_manager();
  start_manager();
  env.screen.set({builtin()});  // gone before the watcher's first listing
  spawn_watcher();
  std::vector<Json> got;
  ASSERT_TRUE(env.run_until([&] {
    for (auto& e : events()) got.push_back(std::move(e));
    return !got.empty();
  }));
  EXPECT_EQ(got[0]["removed"], Json::parse(R"([{"id":7,"name":"display 7"}])"));
  EXPECT_EQ(got[0]["active_count"], 1);
}

TEST_F(Watcher, RejectedDisplaysAreSkippedEveryPass) {
  env.screen.set({builtin(), dell()});
  make_manager({"1"});
  start_manager();
  spawn_watcher();
  ASSERT_TRUE(passes(3));
  EXPECT_GE(env.count(L::debug, "Skipping monitor 2 (DELL_2560x1440_1920,0) \u2014 not in allowed list"), 2u);
  EXPECT_EQ(env.tasks.captures_started(), 1u);
  EXPECT_TRUE(events().empty());
}

TEST_F(Watcher, StaleFallbackEndsOnTheFirstPassThatListsAChosenDisplay) {
  env.screen.set({builtin(), dell()});
  make_manager({"Gone_1x1_5,5"});
  start_manager();
  ASSERT_TRUE(vm->allowlist_fallback_active());
  spawn_watcher();
  ASSERT_TRUE(passes(2));
  EXPECT_TRUE(vm->allowlist_fallback_active());
  env.screen.set({builtin(), dell(), display(3, "Gone", 1, 1, 5, 5)});
  ASSERT_TRUE(env.run_until([&] { return env.logged("New monitor 3 detected, starting recording"); }));
  EXPECT_FALSE(vm->allowlist_fallback_active());
  EXPECT_EQ(env.count(L::info, "Stopping monitor 1 \u2014 allow list matches again"), 1u);
  EXPECT_EQ(env.count(L::info, "Stopping monitor 2 \u2014 allow list matches again"), 1u);
  auto ids = env.drive(vm->active_monitor_ids());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3}));
}

TEST_F(Watcher, ReapedCaptureTaskIsRestartedAsReconnected) {
  env.screen.set({builtin(), dell()});
  env.tasks.modes = {{2, test::TaskMode::Exit}};
  make_manager();
  start_manager();
  env.tasks.modes[2] = test::TaskMode::Run;
  spawn_watcher();
  ASSERT_TRUE(env.run_until([&] { return env.logged("Monitor 2 reconnected, resuming recording"); }));
  EXPECT_TRUE(env.run_until([&] { return env.tasks.captures_started() == 3u; }));
}

TEST_F(Watcher, DrmPauseStopsOnceRechecksAndResumesWithoutTopologyEvent) {
  env.screen.set({builtin()});
  make_manager();
  start_manager();
  int checks = 0;
  recheck = [&] {
    if (++checks < 3) return true;
    events::DRM_CONTENT_PAUSED = false;
    return false;
  };
  // Displays change while capture restarts: the pass after the resume still stays quiet.
  on_audio = [&](std::string_view op) {
    if (op == "resume_output") env.screen.set({builtin(), dell()});
  };
  events::DRM_CONTENT_PAUSED = true;
  spawn_watcher();
  ASSERT_TRUE(
      env.run_until([&] { return env.logged("DRM content no longer focused \u2014 restarting vision monitors"); }));
  EXPECT_EQ(env.count(L::info, "DRM content focused \u2014 stopping all vision monitors to release SCK handles"), 1u);
  EXPECT_EQ(env.count(L::info, "Stopping VisionManager"), 1u);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(recheck_times.size(), 3u);
    EXPECT_EQ(recheck_times[1] - recheck_times[0], 2s);
    EXPECT_EQ(recheck_times[2] - recheck_times[1], 2s);
  }
  ASSERT_TRUE(passes(3));
  EXPECT_EQ(audio(), (std::vector<std::string>{"pause_output", "resume_output"}));
  EXPECT_TRUE(events().empty());
  auto ids = env.drive(vm->active_monitor_ids());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(vm->status(), VisionManagerStatus::Running);
}

TEST_F(Watcher, ScheduleWaitsForTheDrmPauseToEnd) {
  env.screen.set({builtin()});
  make_manager();
  start_manager();
  int checks = 0;
  recheck = [&] {
    if (++checks < 3) return true;
    events::DRM_CONTENT_PAUSED = false;
    return false;
  };
  events::DRM_CONTENT_PAUSED = true;
  events::SCHEDULE_PAUSED = true;  // an "all" window: screen and audio
  events::SCHEDULE_AUDIO_PAUSED = true;
  spawn_watcher();
  ASSERT_TRUE(
      env.run_until([&] { return env.logged("DRM content no longer focused \u2014 restarting vision monitors"); }));
  EXPECT_FALSE(env.logged("outside work-hours schedule \u2014 stopping all capture"));
  ASSERT_TRUE(env.run_until([&] { return env.logged("outside work-hours schedule \u2014 stopping all capture"); }));
  EXPECT_TRUE(env.run_until([&] { return vm->status() == VisionManagerStatus::Stopped; }));
  events::SCHEDULE_PAUSED = false;
  events::SCHEDULE_AUDIO_PAUSED = false;
  ASSERT_TRUE(env.run_until([&] { return env.logged("within work-hours schedule \u2014 resuming capture"); }));
  ASSERT_TRUE(env.run_until([&] { return audio().size() == 4; }));
  EXPECT_EQ(audio(), (std::vector<std::string>{"pause_output", "resume_output", "stop", "start"}));
  EXPECT_EQ(vm->status(), VisionManagerStatus::Running);
}

TEST_F(Watcher, AudioStepsAreSkippedWithoutAnAudioManager) {
  env.screen.set({builtin()});
  make_manager();
  start_manager();
  events::SCHEDULE_PAUSED = true;
  events::SCHEDULE_AUDIO_PAUSED = true;
  spawn_watcher(false);
  ASSERT_TRUE(env.run_until([&] { return vm->status() == VisionManagerStatus::Stopped; }));
  events::SCHEDULE_PAUSED = false;
  events::SCHEDULE_AUDIO_PAUSED = false;
  ASSERT_TRUE(env.run_until([&] { return vm->status() == VisionManagerStatus::Running; }));
  EXPECT_TRUE(audio().empty());
  EXPECT_FALSE(env.logged("failed to stop audio for schedule pause: {}"));
}

TEST_F(Watcher, ScheduleModesPauseOnlyWhatTheyExclude) {
  env.screen.set({builtin()});
  make_manager();
  start_manager();
  // An "audio_only" window: the screen stops, the microphone goes on.
  events::SCHEDULE_PAUSED = true;
  events::SCHEDULE_AUDIO_PAUSED = false;
  spawn_watcher();
  ASSERT_TRUE(env.run_until([&] { return vm->status() == VisionManagerStatus::Stopped; }));
  EXPECT_TRUE(audio().empty());
  // A "screen_only" window: the screen comes back, audio stops.
  events::SCHEDULE_PAUSED = false;
  events::SCHEDULE_AUDIO_PAUSED = true;
  ASSERT_TRUE(env.run_until([&] { return vm->status() == VisionManagerStatus::Running && audio().size() == 1; }));
  EXPECT_EQ(audio(), std::vector<std::string>{"stop"});
  EXPECT_TRUE(env.logged("work-hours schedule excludes audio \u2014 stopping audio"));
  // Inside an "all" window again: audio starts, the screen keeps running.
  events::SCHEDULE_AUDIO_PAUSED = false;
  ASSERT_TRUE(env.run_until([&] { return audio().size() == 2; }));
  EXPECT_EQ(audio(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(vm->status(), VisionManagerStatus::Running);
}

TEST_F(Watcher, StartUpSequenceKeepsOneWatcher) {
  env.screen.set({});
  make_manager();
  auto d = deps();
  env.drive(start_vision_and_watcher(vm, d));
  EXPECT_EQ(env.count(L::error,
                      "Failed to start VisionManager: no monitors matched the allowed list (monitorIds may be stale: 0 "
                      "enumerated, 0 started); monitor watcher will retry when a display appears"),
            1u);
  runtime::JoinHandle<void> first;
  {
    std::lock_guard lk(MONITOR_WATCHER.mu);
    ASSERT_TRUE(MONITOR_WATCHER.handle.has_value());
    first = *MONITOR_WATCHER.handle;
  }
  env.drive([&]() -> awaitable<void> {
    (void)start_monitor_watcher(vm, deps());
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return first.is_finished(); }));  // the old one was aborted
  stop_monitor_watcher();
  EXPECT_EQ(env.count(L::debug, "Stopping monitor watcher"), 2u);
  std::lock_guard lk(MONITOR_WATCHER.mu);
  EXPECT_FALSE(MONITOR_WATCHER.handle.has_value());
}

TEST_F(Watcher, DisplayPassWaitsForTheCallbackUpToTheBackstop) {
  env.screen.set({builtin()});
  make_manager();
  start_manager();
  events::DISPLAY_WATCHER_ACTIVE = true;  // the reconfiguration callback is there: 60 s backstop
  spawn_watcher();
  ASSERT_TRUE(passes(2));
  env.screen.set({builtin(), dell()});
  const auto before = env.vr.clock->now();
  ASSERT_TRUE(env.run_until([&] { return env.logged("New monitor 2 detected, starting recording"); }));
  const auto waited = env.vr.clock->now() - before;
  EXPECT_GT(waited, 5s);
  EXPECT_LE(waited, 60s);
  events::DISPLAY_WATCHER_ACTIVE = false;
}

TEST_F(Watcher, ListingErrorsRetryEveryFiveSeconds) {
  env.screen.set({builtin()});
  make_manager();
  start_manager();
  spawn_watcher();
  ASSERT_TRUE(passes(2));
  struct Case {
    screen::MonitorListError::Kind kind;
    L level;
    std::string line;
  };
  for (const Case& c :
       std::vector<Case>{{screen::MonitorListError::Kind::NoMonitors, L::debug, "No monitors found, will retry"},
                         {screen::MonitorListError::Kind::Other, L::warn, "Failed to list monitors: bus gone"}}) {
    env.screen.fail(c.kind, "bus gone");
    ASSERT_TRUE(passes(3));
    EXPECT_GE(env.count(c.level, c.line), 2u) << c.line;
    std::lock_guard lk(env.screen.mu);
    const auto& t = env.screen.list_times;
    EXPECT_EQ(t[t.size() - 1] - t[t.size() - 2], 5s) << c.line;
  }
  // Capture keeps running through listing errors.
  env.screen.set({builtin()});
  ASSERT_TRUE(passes(1));
  EXPECT_EQ(vm->status(), VisionManagerStatus::Running);
  EXPECT_EQ(env.tasks.captures_started(), 1u);
}
