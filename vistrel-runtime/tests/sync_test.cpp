// Notify, Semaphore, RwLock, watch and oneshot.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/oneshot.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/rw_lock.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/runtime/watch.hpp"
#include "vistrel/testing/matchers.hpp"

#include "test_env.hpp"

using vistrel::testing::IsOk;

namespace vr = vistrel::runtime;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

using Env = vistrel::runtime::testing::Env;

// Polls (real time) until `pred` holds; the tasks under test run on other threads.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

}  // namespace

// ---- Notify ----

TEST(Notify, PermitStoredWhenNobodyWaitsAndCountsOnce) {
  Env env;
  vr::Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  EXPECT_TRUE(n.has_permit());
  auto r = env.run([](vr::Notify& n) -> awaitable<std::pair<bool, bool>> {
    bool first = co_await n.notified_for(1s);                     // consumes the permit at once
    bool second = co_await n.notified_until(vr::Instant::min());  // no permit left: deadline already passed
    co_return std::pair{first, second};
  }(n));
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(r.second);
  EXPECT_FALSE(n.has_permit());
}

TEST(Notify, NotifyOneWakesOldestWaiterOnly) {
  Env env;
  vr::Notify n;
  std::mutex m;
  std::vector<int> woke;
  std::vector<vr::JoinHandle<void>> hs;
  for (int i = 0; i < 3; ++i) {
    hs.push_back(
        env.rt->spawn("notified", [](vr::Notify& n, int i, std::mutex& m, std::vector<int>& woke) -> awaitable<void> {
          co_await n.notified();
          std::lock_guard lk(m);
          woke.push_back(i);
        }(n, i, m, woke)));
    // Each waiter parks before the next one arrives, so arrival order is known.
    ASSERT_TRUE(eventually([&, i] { return n.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  n.notify_one();
  env.run(hs[0].join());
  {
    std::lock_guard lk(m);
    EXPECT_EQ(woke, std::vector<int>{0});
  }
  EXPECT_FALSE(n.has_permit());
  n.notify_waiters();  // wakes the rest, stores nothing
  env.run(hs[1].join());
  env.run(hs[2].join());
  EXPECT_FALSE(n.has_permit());
}

TEST(Notify, TimedWaitOnVirtualClock) {
  Env env;
  vr::Notify n;
  auto h = env.rt->spawn("timed-notify",
                         [](vr::Notify& n) -> awaitable<bool> { co_return co_await n.notified_for(60s); }(n));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  env.clock->advance(60s);
  EXPECT_FALSE(env.run(h.join()).value());
  // A time-out does not leave a waiter behind to swallow the next notification.
  n.notify_one();
  EXPECT_TRUE(n.has_permit());
}

// ---- Semaphore ----

TEST(Semaphore, FifoHandOffAndNoBarging) {
  Env env;
  vr::Semaphore sem(2);
  auto held = sem.try_acquire(1);
  ASSERT_THAT(held, IsOk());
  std::mutex m;
  std::vector<int> order;
  std::vector<vr::JoinHandle<void>> hs;
  for (int i = 0; i < 4; ++i) {
    // Each wants both permits, so grants happen one at a time, in queue order.
    hs.push_back(env.rt->spawn("acquirer",
                               [](vr::Semaphore& s, int i, std::mutex& m, std::vector<int>& order) -> awaitable<void> {
                                 auto p = co_await s.acquire(2);
                                 {
                                   std::lock_guard lk(m);
                                   order.push_back(i);
                                 }
                                 co_await vr::yield_now();
                               }(sem, i, m, order)));
    ASSERT_TRUE(eventually([&, i] { return sem.queued() == static_cast<std::size_t>(i + 1); }));  // arrival order 0..3
  }
  // One permit is free, but queued waiters come first: a newcomer cannot take it.
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_EQ(sem.try_acquire(1).error().kind, vr::ErrorKind::empty);
  held->release();
  for (auto& h : hs) env.run(h.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, AcquireTimesOutAndLeavesQueue) {
  Env env;
  vr::Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_THAT(held, IsOk());
  auto timed = env.rt->spawn("timed", [](vr::Semaphore& s) -> awaitable<vr::ErrorKind> {
    auto p = co_await s.acquire_for(5s);
    co_return p ? vr::ErrorKind::empty : p.error().kind;
  }(sem));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  auto patient = env.rt->spawn("patient", [](vr::Semaphore& s) -> awaitable<bool> {
    auto p = co_await s.acquire();
    co_return p.has_value();
  }(sem));
  ASSERT_TRUE(eventually([&] { return sem.queued() == 2; }));
  env.clock->advance(5s);
  EXPECT_EQ(env.run(timed.join()).value(), vr::ErrorKind::timed_out);
  // The timed-out waiter is gone: the permit goes to the next one in line.
  held->release();
  EXPECT_TRUE(env.run(patient.join()).value());
}

TEST(Semaphore, TimedOutHeadUnblocksSmallerWaitersBehindIt) {
  Env env;
  vr::Semaphore sem(1);
  auto big = env.rt->spawn("big", [](vr::Semaphore& s) -> awaitable<vr::ErrorKind> {
    auto p = co_await s.acquire_for(1s, 3);
    co_return p ? vr::ErrorKind::empty : p.error().kind;
  }(sem));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  auto small = env.rt->spawn(
      "small", [](vr::Semaphore& s) -> awaitable<bool> { co_return (co_await s.acquire()).has_value(); }(sem));
  ASSERT_TRUE(eventually([&] { return sem.queued() == 2; }));  // behind the head, although one permit is free
  env.clock->advance(1s);
  EXPECT_EQ(env.run(big.join()).value(), vr::ErrorKind::timed_out);
  EXPECT_TRUE(env.run(small.join()).value());
}

TEST(Semaphore, CloseFailsWaiters) {
  Env env;
  vr::Semaphore sem(0);
  auto h = env.rt->spawn("closed", [](vr::Semaphore& s) -> awaitable<vr::ErrorKind> {
    auto p = co_await s.acquire();
    co_return p ? vr::ErrorKind::empty : p.error().kind;
  }(sem));
  ASSERT_TRUE(eventually([&] { return sem.queued() == 1; }));
  sem.close();
  EXPECT_EQ(env.run(h.join()).value(), vr::ErrorKind::closed);
  EXPECT_EQ(sem.try_acquire().error().kind, vr::ErrorKind::closed);
}

TEST(Semaphore, AbortedWaiterDoesNotLoseAPermit) {
  Env env;
  vr::Semaphore sem(0);
  auto h = env.rt->spawn("aborted", [](vr::Semaphore& s) -> awaitable<void> { auto p = co_await s.acquire(); }(sem));
  ASSERT_TRUE(eventually([&] { return sem.queued() == 1; }));
  h.abort();
  EXPECT_EQ(env.run(h.join()).error().kind, vr::ErrorKind::cancelled);
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 1u);
}

// ---- watch ----

TEST(RwLock, ReadersShareAndAWaitingWriterGoesBeforeLaterReaders) {
  Env env;
  vr::RwLock<int> lock(0);
  auto first = lock.try_read();
  auto second = lock.try_read();
  ASSERT_TRUE(first && second) << "readers share the lock";
  EXPECT_FALSE(lock.try_write());
  auto writer = env.rt->spawn("writer", [](vr::RwLock<int>& l) -> awaitable<void> {
    auto w = co_await l.write();
    *w = 1;
  }(lock));
  ASSERT_TRUE(eventually([&] { return !lock.try_read(); })) << "a queued writer keeps newcomers out";
  auto reader = env.rt->spawn("reader", [](vr::RwLock<int>& l) -> awaitable<int> {
    auto r = co_await l.read();
    co_return *r;
  }(lock));
  first.reset();
  EXPECT_FALSE(writer.is_finished()) << "one reader still holds it";
  second.reset();
  env.run(writer.join());
  auto seen = env.run(reader.join());
  ASSERT_THAT(seen, IsOk());
  EXPECT_EQ(*seen, 1) << "the later reader ran after the writer";
}

TEST(Watch, VersionsAndChanged) {
  Env env;
  auto [tx, rx] = vr::watch::channel<std::string>("balanced");
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());
  tx.send("saver");
  tx.send("saver");  // equal value, still a new version
  EXPECT_EQ(tx.version(), 2u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "saver");
  EXPECT_TRUE(rx.has_changed());  // borrow() does not mark seen
  EXPECT_EQ(rx.borrow_and_update(), "saver");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
  EXPECT_EQ(tx.version(), 2u);

  auto h = env.rt->spawn("watcher", [](vr::watch::Receiver<std::string> rx) -> awaitable<std::string> {
    auto r = co_await rx.changed();
    co_return r ? rx.borrow() : std::string("closed");
  }(rx));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h.is_finished());
  tx.send_modify([](std::string& v) { v = "performance"; });
  EXPECT_EQ(env.run(h.join()).value(), "performance");
}

TEST(Watch, ClosedWhenSenderGoneAfterLastVersionSeen) {
  Env env;
  auto [tx, rx] = vr::watch::channel<int>(1);
  auto copy = rx;  // copies keep their own seen version
  tx.send(2);
  { auto gone = std::move(tx); }
  auto r = env.run([](vr::watch::Receiver<int>& rx) -> awaitable<std::pair<bool, vr::ErrorKind>> {
    bool first = (co_await rx.changed()).has_value();  // the unseen version 1 is still reported
    auto second = co_await rx.changed();
    co_return std::pair{first, second ? vr::ErrorKind::empty : second.error().kind};
  }(rx));
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, vr::ErrorKind::closed);
  EXPECT_EQ(copy.borrow_and_update(), 2);
}

// ---- oneshot ----

TEST(Oneshot, DeliversOnceAcrossTasks) {
  Env env;
  auto [tx, rx] = vr::oneshot::channel<std::string>();
  auto h = env.rt->spawn("oneshot-recv", [](vr::oneshot::Receiver<std::string> rx) -> awaitable<std::string> {
    auto v = co_await rx.recv();
    co_return v.value();
  }(std::move(rx)));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(tx.send("done"));
  EXPECT_EQ(env.run(h.join()).value(), "done");
  EXPECT_EQ(tx.send("again").error().kind, vr::ErrorKind::closed);
}

TEST(Oneshot, SenderDroppedOrReceiverGone) {
  Env env;
  {
    auto [tx, rx] = vr::oneshot::channel<int>();
    EXPECT_EQ(rx.try_recv().error().kind, vr::ErrorKind::empty);
    { auto gone = std::move(tx); }
    auto r = env.run(rx.recv());
    EXPECT_EQ(r.error().kind, vr::ErrorKind::closed);
  }
  {
    auto [tx, rx] = vr::oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1).error().kind, vr::ErrorKind::closed);
  }
}
