#include <gtest/gtest.h>

#include "vistrel/engine/vision/focus_aware_controller.hpp"
#include "vistrel/engine/vision/focus_tracker.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/testing/matchers.hpp"

#include "test_support.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::engine;
using namespace std::chrono_literals;

namespace {
const std::vector<FocusMonitor> kMonitors = {
    {1, "A", 0, 0, 100, 100}, {2, "B", 100, 0, 100, 100}, {3, "C", 50, 0, 100, 100}};

struct FakeTracker final : FocusTracker {
  runtime::broadcast::Sender<FocusAnnouncement> tx =
      runtime::broadcast::channel<FocusAnnouncement>(FOCUS_CHANNEL_CAPACITY).first;
  std::atomic<int> stops{0};
  std::optional<MonitorIdentity> current_focus() const override { return std::nullopt; }
  runtime::broadcast::Receiver<FocusAnnouncement> subscribe() override { return tx.subscribe(); }
  void stop() override { ++stops; }
};

// Lets the subscriber task handle what was sent (real time; the task runs on a worker).
void settle() { std::this_thread::sleep_for(20ms); }
}  // namespace

TEST(FocusTracker, CursorEdgesAndOverlapOrder) {
  struct Case {
    double x, y;
    std::optional<std::size_t> idx;
  } cases[] = {{0, 0, 0},
               {99.9, 50, 0},
               {100, 50, 1},
               {60, 10, 0},
               {199.9, 99.9, 1},
               {200, 50, std::nullopt},
               {50, 100, std::nullopt},
               {-1, 0, std::nullopt}};
  for (auto k : cases) EXPECT_EQ(monitor_under_cursor(kMonitors, {k.x, k.y}), k.idx) << k.x << "," << k.y;
}

TEST(FocusTracker, AnnouncesChangesAndNoneOnceThenStops) {
  test::VirtualRuntime vr;
  auto logs = test::engine_logs();
  log::install(logs);
  std::mutex mu;
  std::optional<sck_capture::Point> cursor = sck_capture::Point{10, 10};
  FocusTrackerDeps deps;
  deps.cursor = [&] {
    std::lock_guard lk(mu);
    return cursor;
  };
  deps.list_monitors = [] { return kMonitors; };
  deps.on_workspace_change = [](std::function<void()>) { return sck_capture::Subscription(); };
  auto started = vr.rt->block_on([&]() -> boost::asio::awaitable<std::shared_ptr<PlatformFocusTracker>> {
    co_return *PlatformFocusTracker::start(deps);
  }());
  ASSERT_THAT(started, IsOk());
  auto tracker = *started;
  auto rx = tracker->subscribe();
  ASSERT_TRUE(vr.clock->wait_for_timers(1));
  for (int i = 0; i < 200 && !tracker->current_focus(); ++i) settle();
  EXPECT_EQ(tracker->current_focus(), (MonitorIdentity{1, "A"}));
  while (rx.try_recv()) {
  }                                    // the first evaluation may land before or after subscribing
  tracker->evaluate_focus(kMonitors);  // unchanged: no announcement
  {
    std::lock_guard lk(mu);
    cursor = sck_capture::Point{500, 500};
  }
  tracker->evaluate_focus(kMonitors);
  tracker->evaluate_focus(kMonitors);
  {
    std::lock_guard lk(mu);
    cursor = sck_capture::Point{10, 10};
  }
  vr.clock->advance(5s);  // the safety-net poll notices the return, same monitor
  ASSERT_TRUE(vr.clock->wait_for_timers(1));
  settle();
  std::vector<FocusAnnouncement> seen;
  while (auto r = rx.try_recv()) seen.push_back(*r);
  ASSERT_EQ(seen.size(), 2u);  // none, then A again
  EXPECT_FALSE(seen[0]);
  EXPECT_EQ(seen[1], (MonitorIdentity{1, "A"}));
  EXPECT_EQ(logs->count_exact("focus tracker: cursor not on any known monitor"), 1u);
  tracker->stop();
  tracker->stop();
  EXPECT_EQ(logs->count_exact("darwin focus tracker: stop requested"), 1u);
  log::install(nullptr);
}

TEST(FocusTracker, NullTrackerNeverAnnounces) {
  NullFocusTracker t;
  auto rx = t.subscribe();
  t.stop();
  EXPECT_FALSE(t.current_focus());
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(FocusAware, StatesFollowFocusMovesAndStaleness) {
  test::VirtualRuntime vr;
  auto tracker = std::make_shared<FakeTracker>();
  auto ctl = vr.rt->block_on([&]() -> boost::asio::awaitable<std::shared_ptr<FocusAwareController>> {
    co_return std::make_shared<FocusAwareController>(tracker);
  }());
  ASSERT_THAT(ctl, IsOk());
  auto c = *ctl;
  FocusSource& src = *c;  // as the capture loop sees it
  MonitorIdentity a{1, "A"}, b{2, "B"}, never{3, std::nullopt}, twin{9, "A"};
  EXPECT_EQ(src.focus_state(never), FocusState::Focused);  // nothing known yet
  auto wake = src.monitor_notify(1);
  (void)tracker->tx.send(FocusAnnouncement(a));
  settle();
  (void)tracker->tx.send(FocusAnnouncement(b));
  settle();
  EXPECT_EQ(src.focus_state(b), FocusState::Focused);
  EXPECT_EQ(src.focus_state(a), FocusState::Focused);     // within 2 s of losing it
  EXPECT_EQ(src.focus_state(twin), FocusState::Focused);  // same description shares the entry
  EXPECT_EQ(src.focus_state(never), FocusState::Dormant);
  vr.clock->advance(2s);
  EXPECT_EQ(src.focus_state(a), FocusState::Recent);
  vr.clock->advance(27s);
  EXPECT_EQ(src.focus_state(a), FocusState::Recent);
  vr.clock->advance(1s);  // 30 s without an announcement: stale
  EXPECT_EQ(src.focus_state(never), FocusState::Focused);
  (void)tracker->tx.send(FocusAnnouncement(b));
  settle();
  vr.clock->advance(31s);  // fresh event at 30 s; A lost it 61 s ago... stale again after 31 s
  EXPECT_EQ(src.focus_state(a), FocusState::Focused);
  (void)tracker->tx.send(FocusAnnouncement{});
  settle();
  EXPECT_EQ(src.focus_state(never), FocusState::Focused);
  c->shutdown();
  c->shutdown();
  EXPECT_EQ(tracker->stops, 2);
  EXPECT_TRUE(wake);
}
