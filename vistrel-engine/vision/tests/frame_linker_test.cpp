#include <gtest/gtest.h>

#include "vistrel/engine/vision/frame_linker_actor.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/testing/matchers.hpp"

#include "test_support.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::engine;
using namespace std::chrono_literals;
using Links = std::vector<std::pair<std::int64_t, std::int64_t>>;

namespace {
runtime::Instant T0 = runtime::Instant{} + 1h;
}

TEST(FrameLinkerState, PairsInEitherOrder) {
  FrameLinkerCounters c;
  FrameLinkerState s(c);
  // Event rows first, then the frame answering three triggers of which two rows arrived.
  EXPECT_TRUE(s.handle(FrameLinkerMessage::event_persisted(1, 101), T0).empty());
  EXPECT_TRUE(s.handle(FrameLinkerMessage::event_persisted(2, 102), T0).empty());
  EXPECT_EQ(s.handle(FrameLinkerMessage::frame_captured(9, {1, 2, 3}), T0), (Links{{101, 9}, {102, 9}}));
  EXPECT_EQ(s.pending_ids_of_frame(9), (std::vector<std::uint64_t>{3}));
  // The last row arrives: the frame entry disappears.
  EXPECT_EQ(s.handle(FrameLinkerMessage::event_persisted(3, 103), T0), (Links{{103, 9}}));
  EXPECT_EQ(s.pending_frames(), 0u);
  EXPECT_EQ(s.pending_events(), 0u);
  EXPECT_EQ(c.total_pairs, 3u);
}

TEST(FrameLinkerState, DroppedTriggersCountAndTheirRowsExpire) {
  FrameLinkerCounters c;
  FrameLinkerState s(c);
  s.handle(FrameLinkerMessage::event_persisted(5, 55), T0);
  s.handle(FrameLinkerMessage::triggers_dropped(DropReason::Drm, {5}), T0);
  s.handle(FrameLinkerMessage::triggers_dropped(DropReason::Paused, {}), T0);
  EXPECT_EQ(c.dropped_drm, 1u);
  EXPECT_EQ(c.dropped_paused, 1u);
  EXPECT_EQ(s.tick(T0 + 60s), 0u);  // exactly at the cutoff stays
  EXPECT_EQ(s.tick(T0 + 65s), 1u);
  EXPECT_EQ(c.total_evicted, 1u);
  // A clock younger than the TTL evicts nothing.
  FrameLinkerState young(c);
  young.handle(FrameLinkerMessage::event_persisted(1, 1), runtime::Instant{} + 1s);
  EXPECT_EQ(young.tick(runtime::Instant{} + 30s), 0u);
}

TEST(FrameLinkerState, FullMapsDropTheOldest) {
  FrameLinkerCounters c;
  FrameLinkerState s(c);
  for (std::uint64_t i = 0; i < FRAME_LINKER_MAX_PENDING; ++i)
    s.handle(FrameLinkerMessage::event_persisted(i, static_cast<std::int64_t>(i)), T0 + std::chrono::milliseconds(i));
  s.handle(FrameLinkerMessage::event_persisted(99999, 1), T0 + 1h);
  EXPECT_EQ(s.pending_events(), FRAME_LINKER_MAX_PENDING);
  EXPECT_FALSE(s.has_pending_event(0));
  EXPECT_TRUE(s.has_pending_event(1));
  EXPECT_TRUE(s.has_pending_event(99999));
  EXPECT_EQ(c.total_evicted, 0u);
}

TEST(FrameLinkerActor, LinksInOrderCountsFailuresAndEndsWhenClosed) {
  test::VirtualRuntime vr;
  auto logs = test::engine_logs();
  log::install(logs);
  auto before_failed = frame_linker_counters().total_failed.load();
  std::mutex mu;
  Links done;
  LinkEventToFrame link = [&](std::int64_t row,
                              std::int64_t frame) -> boost::asio::awaitable<std::expected<void, std::string>> {
    std::lock_guard lk(mu);
    done.emplace_back(row, frame);
    if (row == 13) co_return std::unexpected(std::string("disk I/O error"));
    co_return std::expected<void, std::string>{};
  };
  auto [tx, rx] = frame_linker_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto h = vr.rt->spawn("linker", frame_linker_task(link, std::move(rx), stop));
  send_to_frame_linker(tx, FrameLinkerMessage::frame_captured(7, {1}));
  send_to_frame_linker(tx, FrameLinkerMessage::event_persisted(1, 11));
  send_to_frame_linker(tx, FrameLinkerMessage::event_persisted(2, 13));
  send_to_frame_linker(tx, FrameLinkerMessage::frame_captured(8, {2}));
  ASSERT_TRUE(vr.clock->wait_for_timers(1));
  vr.clock->advance(5s);  // one tick
  ASSERT_TRUE(vr.clock->wait_for_timers(1));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(done, (Links{{11, 7}, {13, 8}}));
  }
  EXPECT_EQ(frame_linker_counters().total_failed.load(), before_failed + 1);
  EXPECT_EQ(logs->count_exact("frame_linker: tick"), 1u);
  { auto drop = std::move(tx); }
  auto r = vr.rt->block_on(h.join());
  EXPECT_THAT(r, IsOk());
  EXPECT_EQ(logs->count_exact("frame linker channel closed, shutting down"), 1u);
  log::install(nullptr);
}

TEST(FrameLinkerActor, FullChannelDropsWithoutBlocking) {
  auto logs = test::engine_logs();
  log::install(logs);
  auto [tx, rx] = frame_linker_channel();
  for (std::size_t i = 0; i < FRAME_LINKER_CHANNEL_CAPACITY; ++i)
    send_to_frame_linker(tx, FrameLinkerMessage::frame_captured(1, {}));
  send_to_frame_linker(tx, FrameLinkerMessage::frame_captured(2, {}));  // dropped silently
  EXPECT_TRUE(logs->take().empty());
  send_to_frame_linker(tx, FrameLinkerMessage::event_persisted(1, 2));  // dropped with a warning
  auto l = logs->take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].level, log::Level::warn);
  log::install(nullptr);
}
