// The injectable clock: virtual time drives sleep, timeout and Interval; the real clock works too.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

#include "test_env.hpp"

namespace vr = vistrel::runtime;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

using Env = vistrel::runtime::testing::Env;

awaitable<vr::Duration> timed_sleep(vr::Duration d) {
  auto start = co_await vr::now();
  co_await vr::sleep_for(d);
  co_return (co_await vr::now()) - start;
}

}  // namespace

TEST(VirtualClock, SleepWakesOnlyWhenTimeIsAdvanced) {
  Env env;
  auto h = env.rt->spawn("sleeper", timed_sleep(10s));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  env.clock->advance(9s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h.is_finished());
  env.clock->advance(1s);
  EXPECT_EQ(env.run(h.join()).value(), 10s);
  EXPECT_EQ(env.clock->pending_timers(), 0u);
}

TEST(VirtualClock, TimersFireInDeadlineOrderWithinOneStep) {
  Env env;
  std::mutex m;
  std::vector<int> order;
  auto sleeper = [](int secs, std::mutex& m, std::vector<int>& order) -> awaitable<void> {
    co_await vr::sleep_for(std::chrono::seconds(secs));
    std::lock_guard lk(m);
    order.push_back(secs);
  };
  auto a = env.rt->spawn("s3", sleeper(3, m, order));
  auto b = env.rt->spawn("s1", sleeper(1, m, order));
  ASSERT_TRUE(env.clock->wait_for_timers(2));
  EXPECT_EQ(env.clock->next_deadline(), env.clock->now() + 1s);
  ASSERT_TRUE(env.clock->advance_to_next());
  env.run(b.join());
  EXPECT_FALSE(a.is_finished());
  env.clock->advance(2s);
  env.run(a.join());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(env.clock->advance_to_next());
}

TEST(VirtualClock, SystemTimeMovesWithVirtualTime) {
  vr::VirtualClock clock;
  auto s0 = clock.system_now();
  clock.advance(90s);
  EXPECT_EQ(clock.system_now() - s0, 90s);
  clock.set_system_time(vr::SystemTime{});
  EXPECT_EQ(clock.system_now(), vr::SystemTime{});
}

TEST(Timeout, ValueBeforeDeadlineAndTimedOutAfter) {
  Env env;
  auto fast = env.rt->spawn("fast", []() -> awaitable<int> {
    auto r = co_await vr::timeout(5s, []() -> awaitable<int> { co_return 7; }());
    co_return r.value();
  }());
  EXPECT_EQ(env.run(fast.join()).value(), 7);

  std::atomic<bool> unwound{false};
  auto slow = env.rt->spawn("slow", [](std::atomic<bool>* unwound) -> awaitable<vr::ErrorKind> {
    auto work = [](std::atomic<bool>* u) -> awaitable<void> {
      struct Mark {
        std::atomic<bool>* f;
        ~Mark() { f->store(true); }
      } mark{u};
      co_await vr::sleep_for(1h);
    };
    auto r = co_await vr::timeout(5s, work(unwound));
    co_return r ? vr::ErrorKind::empty : r.error().kind;
  }(&unwound));
  ASSERT_TRUE(env.clock->wait_for_timers(2));
  env.clock->advance(5s);
  EXPECT_EQ(env.run(slow.join()).value(), vr::ErrorKind::timed_out);
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(env.clock->pending_timers(), 0u);  // the inner sleep's timer went with it
}

TEST(Timeout, AbortOfTheCallerCancelsTheInnerWork) {
  Env env;
  vr::Notify never;
  auto h = env.rt->spawn("outer", [](vr::Notify& n) -> awaitable<void> {
    auto r = co_await vr::timeout(1h, n.notified());
    (void)r;
  }(never));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  h.abort();
  EXPECT_EQ(env.run(h.join()).error().kind, vr::ErrorKind::cancelled);
}

struct IntervalCase {
  vr::Interval::MissedTick missed;
  std::vector<int> ticks;  // seconds after start, for a 10 s period when the consumer is late once by 25 s
};

class IntervalMissed : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalMissed, FirstTickAtOnceThenPerBehaviour) {
  Env env;
  const auto c = GetParam();
  auto start = env.clock->now();
  auto h =
      env.rt->spawn("interval", [](vr::Interval::MissedTick missed, vr::Instant start) -> awaitable<std::vector<int>> {
        vr::Interval iv(10s, missed);
        std::vector<int> at;
        at.push_back(
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>((co_await iv.tick()) - start).count()));
        co_await vr::sleep_for(25s);  // the consumer falls behind
        for (int i = 0; i < 3; ++i) {
          co_await iv.tick();
          at.push_back(
              static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>((co_await vr::now()) - start).count()));
        }
        co_return at;
      }(c.missed, start));
  // Drive time forward one timer at a time until the task ends.
  while (!h.is_finished()) {
    if (env.clock->wait_for_timers(1, 20ms)) env.clock->advance_to_next();
  }
  EXPECT_EQ(env.run(h.join()).value(), c.ticks);
}

INSTANTIATE_TEST_SUITE_P(Behaviours, IntervalMissed,
                         ::testing::Values(IntervalCase{vr::Interval::MissedTick::burst, {0, 25, 25, 30}},
                                           IntervalCase{vr::Interval::MissedTick::delay, {0, 25, 35, 45}},
                                           IntervalCase{vr::Interval::MissedTick::skip, {0, 25, 30, 40}}));

TEST(RealClock, SleepAndTimeoutOnABareIoContext) {
  boost::asio::io_context ioc;
  vr::Duration slept{};
  bool timed_out = false;
  auto h = vr::spawn(ioc.get_executor(), "bare", [](vr::Duration& slept, bool& timed_out) -> awaitable<void> {
    slept = co_await timed_sleep(2ms);
    vr::Notify never;
    auto r = co_await vr::timeout(2ms, never.notified());
    timed_out = !r && r.error().kind == vr::ErrorKind::timed_out;
  }(slept, timed_out));
  ioc.run();
  EXPECT_TRUE(h.is_finished());
  EXPECT_GE(slept, 2ms);
  EXPECT_TRUE(timed_out);
}

// A real timer resumes its waiter in the timer's own handler: that must still be the task's strand.
TEST(RealClock, ASleepEndsOnTheTasksOwnStrand) {
  auto rt = vr::Runtime::create({.worker_threads = 4});
  ASSERT_TRUE(rt);
  std::atomic<int> off_strand{0};
  std::vector<vr::JoinHandle<void>> handles;
  for (int i = 0; i < 16; ++i) {
    handles.push_back((*rt)->spawn("sleeper", [](std::atomic<int>& off) -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      for (int k = 0; k < 20; ++k) {
        co_await vr::sleep_for(1ms);
        auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>();
        if (strand == nullptr || !strand->running_in_this_thread()) ++off;
      }
    }(off_strand)));
  }
  for (auto& h : handles) EXPECT_TRUE((*rt)->block_on(h.join()));
  EXPECT_EQ(off_strand.load(), 0);
}
