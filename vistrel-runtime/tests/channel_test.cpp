// mpsc and broadcast channels.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/mpsc.hpp"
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

}  // namespace

// ---- mpsc ----

TEST(Mpsc, ManyProducersDeliverEverythingInPerSenderOrder) {
  Env env;
  auto [tx, rx] = vr::mpsc::channel<std::pair<int, int>>(4);  // small: senders wait for room
  constexpr int kSenders = 4, kEach = 200;
  std::vector<vr::JoinHandle<void>> hs;
  for (int s = 0; s < kSenders; ++s) {
    hs.push_back(env.rt->spawn("producer", [](vr::mpsc::Sender<std::pair<int, int>> tx, int s) -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto r = co_await tx.send(std::pair{s, i});
        if (!r) throw std::runtime_error(r.error().to_string());
      }
    }(tx, s)));
  }
  { auto drop = std::move(tx); }  // only the producers' copies remain
  auto got = env.run([](vr::mpsc::Receiver<std::pair<int, int>>& rx) -> awaitable<std::vector<std::vector<int>>> {
    std::vector<std::vector<int>> per(kSenders);
    while (auto v = co_await rx.recv()) per[v->first].push_back(v->second);
    co_return per;  // ends once every producer's Sender is gone
  }(rx));
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(got[s].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(got[s][i], i);
  }
  for (auto& h : hs) env.run(h.join());
}

TEST(Mpsc, TrySendFullAndClosed) {
  auto [tx, rx] = vr::mpsc::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, vr::ErrorKind::full);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(3));  // the received value freed its slot
  rx.close();
  auto closed = tx.try_send(4);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, vr::ErrorKind::closed);
  EXPECT_TRUE(tx.is_closed());
  // What was queued before close() can still be drained.
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error().kind, vr::ErrorKind::closed);
}

TEST(Mpsc, TryRecvEmptyWhileSendersLive) {
  auto [tx, rx] = vr::mpsc::channel<int>(1);
  EXPECT_EQ(rx.try_recv().error().kind, vr::ErrorKind::empty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error().kind, vr::ErrorKind::closed);
}

TEST(Mpsc, SendWithDeadlineTimesOutOnVirtualClock) {
  Env env;
  auto [tx, rx] = vr::mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  auto h = env.rt->spawn("deadline-send", [](vr::mpsc::Sender<std::string> tx) -> awaitable<vr::ErrorKind> {
    auto r = co_await tx.send_for("second", 30s);
    co_return r ? vr::ErrorKind::empty : r.error().kind;
  }(tx));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  env.clock->advance(29s);
  EXPECT_FALSE(h.is_finished());
  env.clock->advance(1s);
  EXPECT_EQ(env.run(h.join()).value(), vr::ErrorKind::timed_out);
  // The timed-out value is not in the channel.
  EXPECT_EQ(rx.try_recv().value(), "first");
  EXPECT_EQ(rx.try_recv().error().kind, vr::ErrorKind::empty);
}

TEST(Mpsc, ReceiverDropWakesWaitingSender) {
  Env env;
  auto [tx, rx] = vr::mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto h = env.rt->spawn("blocked-send", [](vr::mpsc::Sender<int> tx) -> awaitable<vr::ErrorKind> {
    auto r = co_await tx.send(2);
    co_return r ? vr::ErrorKind::empty : r.error().kind;
  }(tx));
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  EXPECT_EQ(env.run(h.join()).value(), vr::ErrorKind::closed);
}

TEST(Mpsc, RecvManyTakesUpToLimit) {
  Env env;
  auto [tx, rx] = vr::mpsc::channel<int>(10);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(tx.try_send(i));
  auto r = env.run([](vr::mpsc::Receiver<int>& rx) -> awaitable<std::vector<std::size_t>> {
    std::vector<int> out;
    std::vector<std::size_t> counts;
    counts.push_back(co_await rx.recv_many(out, 5));
    counts.push_back(co_await rx.recv_many(out, 5));
    co_return counts;
  }(rx));
  EXPECT_EQ(r, (std::vector<std::size_t>{5, 2}));
  // The freed room is usable again.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.try_send(i));
}

TEST(Mpsc, TryRecvManyTakesWhatIsQueuedAndFreesItsRoom) {
  auto [tx, rx] = vr::mpsc::channel<int>(4);
  std::vector<int> out;
  EXPECT_EQ(rx.try_recv_many(out, 3), 0u);  // empty: no wait
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_FALSE(tx.try_send(9));
  EXPECT_EQ(rx.try_recv_many(out, 3), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
  for (int i = 4; i < 7; ++i) EXPECT_TRUE(tx.try_send(i));  // three slots came back
  EXPECT_FALSE(tx.try_send(9));
  EXPECT_EQ(rx.try_recv_many(out, 10), 4u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

// ---- broadcast ----

TEST(Broadcast, FanOutToEveryReceiver) {
  Env env;
  auto [tx, rx1] = vr::broadcast::channel<int>(8);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.send(7).value(), 2u);
  EXPECT_EQ(tx.send(8).value(), 2u);
  for (auto* rx : {&rx1, &rx2}) {
    EXPECT_EQ(rx->try_recv().value(), 7);
    EXPECT_EQ(rx->try_recv().value(), 8);
    EXPECT_EQ(rx->try_recv().error().kind, vr::ErrorKind::empty);
  }
  // A receiver that subscribes later starts at the end.
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error().kind, vr::ErrorKind::empty);
  // Waiting receivers are woken by a send.
  auto h = env.rt->spawn("bcast-wait", [](vr::broadcast::Receiver<int> rx) -> awaitable<int> {
    auto v = co_await rx.recv();
    co_return v.value();
  }(std::move(late)));
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(env.run(h.join()).value(), 9);
}

TEST(Broadcast, NoReceiversDropsTheValue) {
  auto [tx, rx] = vr::broadcast::channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto r = tx.send(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vr::ErrorKind::no_receivers);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(rx2.try_recv().error().kind, vr::ErrorKind::empty);
}

struct LagCase {
  std::size_t capacity;
  int sent;
  std::uint64_t missed;  // reported once
  int first_after;       // first value read after the lag report
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

TEST_P(BroadcastLag, SlowReceiverLearnsHowManyItMissed) {
  const auto c = GetParam();
  auto [tx, rx] = vr::broadcast::channel<int>(c.capacity);
  for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
  auto first = rx.try_recv();
  int next;
  if (c.missed > 0) {
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, vr::ErrorKind::lagged);
    EXPECT_EQ(first.error().missed, c.missed);
    next = rx.try_recv().value();
  } else {
    next = first.value();
  }
  EXPECT_EQ(next, c.first_after);
  // Then the rest arrives in order, and nothing more is reported lost.
  for (int v = next + 1; v < c.sent; ++v) EXPECT_EQ(rx.try_recv().value(), v);
  EXPECT_EQ(rx.try_recv().error().kind, vr::ErrorKind::empty);
}

INSTANTIATE_TEST_SUITE_P(Cases, BroadcastLag,
                         ::testing::Values(LagCase{4, 4, 0, 0},   // exactly full: nothing lost
                                           LagCase{4, 5, 1, 1},   // one overwritten
                                           LagCase{4, 11, 7, 7},  // wrapped more than once
                                           LagCase{1, 3, 2, 2},   // capacity one
                                           LagCase{16384, 16384 + 100, 100, 100}));

TEST(Broadcast, LagIsPerReceiver) {
  auto [tx, slow] = vr::broadcast::channel<int>(2);
  auto fast = tx.subscribe();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(fast.try_recv().value(), i);
  }
  auto r = slow.try_recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().missed, 3u);
  EXPECT_EQ(slow.try_recv().value(), 3);
}

TEST(Broadcast, ClosedAfterLastSenderOnceDrained) {
  auto [tx, rx] = vr::broadcast::channel<std::string>(4);
  ASSERT_TRUE(tx.send("last words"));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), "last words");
  EXPECT_EQ(rx.try_recv().error().kind, vr::ErrorKind::closed);
}

TEST(Broadcast, SlotsAreReleasedOnceEveryReceiverReadThem) {
  auto payload = std::make_shared<int>(1);
  std::weak_ptr<int> watch = payload;
  auto [tx, rx1] = vr::broadcast::channel<std::shared_ptr<int>>(8);
  auto rx2 = tx.subscribe();
  ASSERT_TRUE(tx.send(std::move(payload)));
  ASSERT_TRUE(rx1.try_recv());
  EXPECT_FALSE(watch.expired());   // rx2 has not read it yet
  { auto gone = std::move(rx2); }  // a dropped receiver counts as done
  EXPECT_TRUE(watch.expired());
}

// A runtime torn down while a sender's task and the receiver's task are both parked: destroying the
// sender's frame wakes the receiver under the channel lock, which must not destroy the receiver's frame
// right there (its destructor takes the same lock). Repeated because the teardown order varies.
TEST(Mpsc, RuntimeTeardownWithParkedSenderAndReceiverEnds) {
  for (int round = 0; round < 16; ++round) {
    Env env;
    auto never = std::make_shared<vr::Notify>();
    auto [tx, rx] = vr::mpsc::channel<int>(4);
    std::atomic<int> parked{0};
    auto hr = env.rt->spawn("receiver", [](vr::mpsc::Receiver<int> rx, std::atomic<int>& parked) -> awaitable<void> {
      ++parked;
      (void)co_await rx.recv();
    }(std::move(rx), parked));
    auto hs = env.rt->spawn(
        "sender",
        [](vr::mpsc::Sender<int> tx, std::shared_ptr<vr::Notify> never, std::atomic<int>& parked) -> awaitable<void> {
          ++parked;
          co_await never->notified();
          (void)tx.try_send(1);
        }(std::move(tx), never, parked));
    while (parked.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);
    env.rt.reset();
  }
}

TEST(Mpsc, UnboundedSendsNeverWaitAndBurstsKeepTheirOrder) {
  Env env;
  auto [tx, rx] = vr::mpsc::unbounded_channel<int>();
  // Far past any bounded channel's room, from a plain thread, without a receiver waiting.
  std::thread producer([tx = tx]() mutable {
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(tx.send(i).has_value());
    std::vector<int> burst{20000, 20001, 20002};
    ASSERT_TRUE(tx.send_many(burst).has_value());
    EXPECT_TRUE(burst.empty());
  });
  producer.join();
  auto got = env.run([](vr::mpsc::Receiver<int>& rx) -> awaitable<std::vector<int>> {
    std::vector<int> all;
    while (all.size() < 20003) {
      auto v = co_await rx.recv();
      if (!v) break;
      all.push_back(*v);
    }
    co_return all;
  }(rx));
  ASSERT_EQ(got.size(), 20003u);
  for (int i = 0; i < 20003; ++i) ASSERT_EQ(got[i], i);
  // Once the receiver is gone a send says so and drops the value.
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1).error().kind, vr::ErrorKind::closed);
  std::vector<int> more{1, 2};
  EXPECT_EQ(tx.send_many(more).error().kind, vr::ErrorKind::closed);
}
