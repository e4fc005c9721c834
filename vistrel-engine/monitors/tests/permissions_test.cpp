// The permission monitor on a virtual clock: losses and restores on the bus, the cooldown, the
// wake grace and a single start.
#include <mutex>

#include <gtest/gtest.h>

#include "vistrel/engine/monitors/permission_monitor.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::engine::monitors {
namespace {

using namespace std::chrono_literals;
using core::permissions::PermissionsCheck;
using S = core::permissions::PermissionStatus;

struct Readings {
  std::mutex mu;
  PermissionsCheck check;
  bool keychain = true;
  std::atomic<int> reads{0};
};

struct MonitorTest : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<Readings> readings = std::make_shared<Readings>();
  std::optional<runtime::JoinHandle<void>> loop;
  vistrel::testing::ScopedLogCapture logs{{.min_level = log::Level::debug, .target_prefix = "vistrel_engine::perm"}};
  std::optional<events::EventSubscription<events::Json>> bus;

  void SetUp() override {
    testing::reset_permission_monitor();
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
    bus.emplace(events::subscribe_to_all_events());
  }
  void TearDown() override {
    if (loop) loop->abort();
    testing::reset_permission_monitor();
  }
  std::optional<runtime::JoinHandle<void>> start() {
    PermissionReaders r;
    r.check = [rd = readings] {
      std::lock_guard lk(rd->mu);
      return rd->check;
    };
    r.keychain = [rd = readings] {
      ++rd->reads;
      std::lock_guard lk(rd->mu);
      return rd->keychain;
    };
    auto body = [](PermissionReaders r) -> boost::asio::awaitable<std::optional<runtime::JoinHandle<void>>> {
      co_return permission_monitor_start(std::move(r));
    };
    return std::move(*rt->block_on(body(std::move(r))));
  }
  void set(PermissionsCheck c, bool keychain = true) {
    std::lock_guard lk(readings->mu);
    readings->check = c;
    readings->keychain = keychain;
  }
  // One tick of the loop (5 s on the clock).
  void tick() {
    const int before = readings->reads;
    clock->advance(kPermissionPollInterval);
    ASSERT_TRUE(vistrel::testing::eventually([&] { return readings->reads > before; }));
    ASSERT_TRUE(clock->wait_for_timers(1));
    std::this_thread::sleep_for(10ms);
  }
  // The permission events on the bus since the last call, as their JSON texts.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto ev = bus->try_next())
      if (ev->name.starts_with("permission_")) out.push_back(ev->name + " " + ev->data.dump());
    return out;
  }
};

const PermissionsCheck kAll{S::Granted, S::Granted, S::Granted};
const PermissionsCheck kNoScreen{S::Denied, S::Granted, S::Granted};

TEST_F(MonitorTest, LossAndRestoreArePublishedOnce) {
  set(kAll);
  loop = start();
  ASSERT_TRUE(loop);
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(logs->count("permission monitor started screen=true mic=true accessibility=true keychain=true"), 1U)
      << logs->dump();
  tick();
  EXPECT_TRUE(published().empty());
  set(kNoScreen);
  tick();
  EXPECT_EQ(published(),
            std::vector<std::string>{R"(permission_lost {"kind":"screen_recording","state":"lost","reason":"poll"})"});
  EXPECT_EQ(logs->count("permission lost kind=ScreenRecording reason=poll"), 1U) << logs->dump();
  tick();
  EXPECT_TRUE(published().empty());
  set(kAll);
  tick();
  EXPECT_EQ(published(),
            std::vector<std::string>{R"(permission_restored {"kind":"screen_recording","state":"restored"})"});
  set(kAll, false);
  tick();
  EXPECT_EQ(published(),
            std::vector<std::string>{R"(permission_lost {"kind":"keychain","state":"lost","reason":"poll"})"});
}

TEST_F(MonitorTest, ASecondLossWithinFiveSecondsWaits) {
  set(kAll);
  loop = start();
  ASSERT_TRUE(clock->wait_for_timers(1));
  // The capture supervisor's own observations, between ticks.
  permission_check(PermissionKind::ScreenRecording, false, std::nullopt);
  EXPECT_EQ(published(), std::vector<std::string>{R"(permission_lost {"kind":"screen_recording","state":"lost"})"});
  EXPECT_EQ(logs->count("permission lost kind=ScreenRecording reason=(unknown)"), 1U) << logs->dump();
  clock->advance(2s);
  permission_check(PermissionKind::ScreenRecording, true, "ignored");
  permission_check(PermissionKind::ScreenRecording, false, "again");
  EXPECT_EQ(published(),
            std::vector<std::string>{R"(permission_restored {"kind":"screen_recording","state":"restored"})"});
  EXPECT_EQ(logs->count("permission loss suppressed (cooldown) kind=ScreenRecording"), 1U);
  set(kNoScreen);
  // The tick at 5 s after the first loss reports it.
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(3s);
  ASSERT_TRUE(vistrel::testing::eventually([&] { return readings->reads > 1; }));
  ASSERT_TRUE(clock->wait_for_timers(1));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(published(),
            std::vector<std::string>{R"(permission_lost {"kind":"screen_recording","state":"lost","reason":"poll"})"});
}

TEST_F(MonitorTest, NothingIsPublishedWithinTheWakeGrace) {
  set(kAll);
  loop = start();
  ASSERT_TRUE(clock->wait_for_timers(1));
  permission_monitor_note_wake();
  EXPECT_EQ(logs->count("permission monitor: wake grace period started (10s)"), 1U);
  set({S::Denied, S::Denied, S::Granted});
  tick();  // 5 s
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(logs->count("permission change suppressed (wake grace)"), 4U) << logs->dump();
  tick();  // 10 s: the grace is over
  EXPECT_EQ(published(),
            (std::vector<std::string>{R"(permission_lost {"kind":"screen_recording","state":"lost","reason":"poll"})",
                                      R"(permission_lost {"kind":"microphone","state":"lost","reason":"poll"})"}));
}

TEST_F(MonitorTest, AnUndecidedMicrophoneStartsAsNotGranted) {
  set({S::Granted, S::NotDetermined, S::Granted});
  loop = start();
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(logs->count("permission monitor started screen=true mic=false"), 1U) << logs->dump();
  tick();
  EXPECT_TRUE(published().empty());
  set({S::Granted, S::Unavailable, S::Granted});  // the unavailable class counts as granted
  tick();
  EXPECT_EQ(published(), std::vector<std::string>{R"(permission_restored {"kind":"microphone","state":"restored"})"});
}

TEST_F(MonitorTest, StartsOnce) {
  set(kAll);
  loop = start();
  ASSERT_TRUE(loop);
  EXPECT_FALSE(start());
  EXPECT_EQ(logs->count("permission monitor started"), 1U);
}

TEST(PermissionKinds, NamesBothWays) {
  for (auto k : {PermissionKind::ScreenRecording, PermissionKind::Microphone, PermissionKind::Accessibility,
                 PermissionKind::Keychain})
    EXPECT_EQ(parse_permission_kind(permission_kind_wire(k)), k);
  EXPECT_EQ(parse_permission_kind("ScreenRecording"), std::nullopt);
}

}  // namespace
}  // namespace vistrel::engine::monitors
