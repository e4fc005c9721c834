// The two drains of a service's event channel: their log lines, the status cells the API's
// consumer keeps, and their end at Stopped.
#include <gtest/gtest.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/sync_api/events.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::engine::sync_api {
namespace {

namespace ev = sync::sync_event;
using vistrel::testing::ScopedLogCapture;

struct CellValues {
  bool is_syncing = false;
  std::optional<std::string> last_sync, last_error;
};

boost::asio::awaitable<CellValues> read_cells(SyncCells cells) {
  CellValues v;
  v.is_syncing = *co_await cells.is_syncing->read();
  v.last_sync = *co_await cells.last_sync->read();
  v.last_error = *co_await cells.last_error->read();
  co_return v;
}

// Sends `events`, then a Stopped (and one more event nobody should read) or closes the channel;
// waits for the consumer's end.
boost::asio::awaitable<void> feed(std::vector<sync::SyncEvent> events, SyncCells cells, bool api_consumer,
                                  bool stop_after) {
  auto channel = runtime::mpsc::channel<sync::SyncEvent>(sync::kSyncEventCapacity);
  std::optional<runtime::mpsc::Sender<sync::SyncEvent>> tx(std::move(channel.first));
  runtime::JoinHandle<void> task;
  if (api_consumer) {
    task = runtime::spawn("consumer", sync_event_consumer(std::move(channel.second), cells));
  } else {
    task = runtime::spawn("logger", sync_service_event_loop(std::move(channel.second), cells));
  }
  for (auto& e : events) (void)co_await tx->send(std::move(e));
  if (stop_after) {
    sync::SyncEvent stopped = ev::Stopped{};
    (void)co_await tx->send(std::move(stopped));
    sync::SyncEvent late = ev::CycleStarted{};
    (void)co_await tx->send(std::move(late));
  } else {
    tx.reset();
  }
  (void)co_await task.join();
}

sync::SyncEvent completed(std::uint64_t blobs, std::uint64_t bytes, double secs) {
  return ev::CycleCompleted{sync::SyncCycleReport{blobs, bytes, secs}};
}

class SyncConsumers : public ::testing::Test {
 protected:
  db::test::TestRuntime rt_;
  SyncCells cells_;
  CellValues run(std::vector<sync::SyncEvent> events, bool api = true, bool stop = true) {
    rt_.run(feed(std::move(events), cells_, api, stop));
    return rt_.run(read_cells(cells_));
  }
};

TEST_F(SyncConsumers, BothConsumersLogEveryEventInTheirOwnWords) {
  struct Case {
    bool api;
    std::vector<std::pair<log::Level, std::string>> lines;
  };
  const Case cases[] = {
      {true,
       {{log::Level::info, "sync upload cycle started"},
        {log::Level::debug, "sync progress: 1/3 blobs, 512 bytes"},
        {log::Level::info, "sync upload cycle completed: 3 blobs uploaded (1536 bytes) in 0.50s"},
        {log::Level::error, "sync upload cycle failed: key error: sync not initialized"},
        {log::Level::info, "sync service stopped"}}},
      {false,
       {{log::Level::info, "sync cycle started"},
        {log::Level::debug, "sync progress: 1/3 blobs, 512 bytes"},
        {log::Level::info, "sync cycle completed: 3 blobs uploaded (1536 bytes) in 0.50s"},
        {log::Level::error, "sync cycle failed: key error: sync not initialized"},
        {log::Level::info, "sync service stopped"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api ? "api consumer" : "start-up logger");
    ScopedLogCapture logs({.min_level = log::Level::debug, .target_prefix = "vistrel_engine"});
    run({ev::CycleStarted{}, ev::Progress{1, 3, 512}, completed(3, 1536, 0.5),
         ev::CycleFailed{"key error: sync not initialized"}},
        c.api);
    std::vector<std::pair<log::Level, std::string>> got;
    for (const auto& l : logs->lines()) got.emplace_back(l.level, l.message);
    EXPECT_EQ(got, c.lines) << logs->dump();
    for (const auto& l : logs->lines())
      EXPECT_EQ(l.target, c.api ? "vistrel_engine::sync_api" : "vistrel_engine::cli::sync");
  }
}

TEST_F(SyncConsumers, CellsFollowFailedThenCompletedCycles) {
  ScopedLogCapture quiet;
  // A cycle that fails before it starts (keys gone) still clears is_syncing and keeps the error.
  auto v = run({ev::CycleFailed{"key error: sync not initialized"}});
  EXPECT_FALSE(v.is_syncing);
  EXPECT_EQ(v.last_error, "key error: sync not initialized");
  EXPECT_FALSE(v.last_sync);

  v = run({ev::CycleStarted{}});
  EXPECT_TRUE(v.is_syncing);

  v = run({completed(1, 10, 0.1)});
  EXPECT_FALSE(v.is_syncing);
  EXPECT_FALSE(v.last_error) << "a completed cycle clears the error";
  ASSERT_TRUE(v.last_sync);
  auto parsed = db::parse_rfc3339(*v.last_sync);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(v.last_sync->ends_with("+00:00"));
  EXPECT_EQ(db::format_db_timestamp(parsed->instant), *v.last_sync);
  const auto first_sync = v.last_sync;

  v = run({ev::CycleStarted{}, ev::CycleFailed{"server error: blob refused"}});
  EXPECT_FALSE(v.is_syncing);
  EXPECT_EQ(v.last_error, "server error: blob refused");
  EXPECT_EQ(v.last_sync, first_sync) << "a failed cycle leaves last_sync";

  // The start-up's logger keeps the cells the same way when it is given them.
  v = run({ev::CycleStarted{}, completed(0, 0, 0)}, false);
  EXPECT_FALSE(v.is_syncing);
  EXPECT_FALSE(v.last_error);
}

TEST_F(SyncConsumers, NothingIsReadAfterStoppedAndAClosedChannelEndsSilently) {
  ScopedLogCapture logs({.target_prefix = "vistrel_engine"});
  // feed() sends a CycleStarted after Stopped: it must not set is_syncing.
  auto v = run({ev::CycleFailed{"x"}});
  EXPECT_FALSE(v.is_syncing);
  EXPECT_EQ(logs->count("sync upload cycle started"), 0u);

  logs->clear();
  v = run({ev::CycleStarted{}}, true, false);
  EXPECT_TRUE(v.is_syncing);
  EXPECT_EQ(logs->count("sync service stopped"), 0u) << "a closed channel ends without a line";
}

}  // namespace
}  // namespace vistrel::engine::sync_api
