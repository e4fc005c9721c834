// The mpsc channel's rendezvous mode (capacity 0) and its receive with a deadline.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vr = vistrel::runtime;
using boost::asio::awaitable;
using namespace std::chrono_literals;

namespace {

struct Env {
  std::shared_ptr<vr::VirtualClock> clock = std::make_shared<vr::VirtualClock>();
  std::unique_ptr<vr::Runtime> rt;
  Env() { rt = std::move(*vr::Runtime::create({.worker_threads = 2, .blocking_threads = 1, .clock = clock})); }
};

TEST(MpscRecvDeadline, ValueTimedOutDisconnected) {
  Env env;
  auto [tx, rx] = vr::mpsc::channel<int>(4);
  ASSERT_TRUE(tx.try_send(7).has_value());
  auto h = env.rt->spawn("recv", [](vr::mpsc::Receiver<int>& rx) -> awaitable<std::vector<vr::mpsc::RecvStatus>> {
    std::vector<vr::mpsc::RecvStatus> out;
    auto a = co_await rx.recv_for(50ms);
    out.push_back(a.status);
    if (a.value != 7) out.clear();
    auto b = co_await rx.recv_for(50ms);
    out.push_back(b.status);
    auto c = co_await rx.recv_for(50ms);
    out.push_back(c.status);
    co_return out;
  }(rx));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  env.clock->advance(50ms);  // the second receive times out
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  { auto drop = std::move(tx); }  // the third sees the channel disconnect
  auto got = env.rt->block_on(h.join());
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (std::vector<vr::mpsc::RecvStatus>{vr::mpsc::RecvStatus::value, vr::mpsc::RecvStatus::timed_out,
                                                      vr::mpsc::RecvStatus::disconnected}));
}

TEST(MpscRendezvous, SendSucceedsOnlyWhileTheReceiverWaits) {
  Env env;
  auto [tx, rx] = vr::mpsc::channel<int>(0);
  EXPECT_EQ(tx.capacity(), 0u);
  EXPECT_TRUE(tx.try_send(1).error().is(vr::ErrorKind::full));  // nobody waits
  auto h = env.rt->spawn("recv", [](vr::mpsc::Receiver<int>& rx) -> awaitable<std::optional<int>> {
    auto r = co_await rx.recv_for(1s);
    co_return r.value;
  }(rx));
  ASSERT_TRUE(env.clock->wait_for_timers(1));  // the receiver is parked with its offer
  EXPECT_TRUE(tx.try_send(2).has_value());
  EXPECT_TRUE(tx.try_send(3).error().is(vr::ErrorKind::full));  // one offer, one value
  auto got = env.rt->block_on(h.join());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, std::optional<int>(2));

  // A receive that timed out takes its offer back.
  auto h2 = env.rt->spawn("recv2", [](vr::mpsc::Receiver<int>& rx) -> awaitable<vr::mpsc::RecvStatus> {
    co_return (co_await rx.recv_for(10ms)).status;
  }(rx));
  ASSERT_TRUE(env.clock->wait_for_timers(1));
  env.clock->advance(10ms);
  auto st = env.rt->block_on(h2.join());
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ(**st, vr::mpsc::RecvStatus::timed_out);
  EXPECT_TRUE(tx.try_send(4).error().is(vr::ErrorKind::full));
}

}  // namespace
