// The sync service loop on a virtual clock: its timer, its commands, its cycles and their events,
// with a scripted provider and a real manager uploading to the fake cloud (real sockets).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/runtime/task.hpp"
#include "vistrel/sync/crypto.hpp"
#include "vistrel/sync/service.hpp"
#include "vistrel/sync/service_vault.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/sync/testing/sync_test_support.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"

namespace vistrel::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::VirtualRuntime;
using vistrel::testing::IsOk;
using vistrel::testing::ScopedLogCapture;
namespace ev = sync_event;

// A gate the provider's calls may wait at, opened from the test thread.
class Gate {
 public:
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Blocks a blocking-pool thread, never a worker.
  boost::asio::awaitable<void> pass() {
    arrived_ += 1;
    co_await runtime::spawn_blocking([this] {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return open_; });
    });
  }
  bool wait_arrivals(int n) {
    for (int i = 0; i < 2000 && arrived_.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return arrived_.load() >= n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::atomic<int> arrived_{0};
};

// Rows waiting per kind; a chunk takes up to `limit` of them, a stamp removes them.
class ScriptedProvider final : public SyncDataProvider {
 public:
  std::mutex mu;
  std::map<BlobType, std::uint64_t> rows;
  std::vector<std::string> calls;  // "get ocr", "mark ocr 10"
  bool fail_get = false;
  bool fail_mark = false;
  Gate gate;
  std::function<void()> on_get;  // runs inside every get (the clock may move there)

  boost::asio::awaitable<std::expected<std::vector<PendingChunk>, SyncError>> get_pending_chunks(
      BlobType kind, std::uint64_t limit) override {
    co_await gate.pass();
    if (on_get) on_get();
    std::lock_guard lk(mu);
    calls.push_back(fmt::format("get {}", blob_type_name(kind)));
    if (fail_get) co_return std::unexpected(SyncError::make(SyncErrorKind::Database, "failed to query frames: boom"));
    const auto n = std::min(rows[kind], limit);
    if (n == 0) co_return std::vector<PendingChunk>{};
    PendingChunk c;
    c.data = fmt::format("{} rows of {}", n, blob_type_name(kind));
    c.time_start = "2026-05-01T10:00:00+00:00";
    c.time_end = "2026-05-01T10:05:00+00:00";
    c.search_text = "words";
    for (std::uint64_t i = 0; i < n; ++i) c.row_ids.push_back(static_cast<std::int64_t>(i + 1));
    std::vector<PendingChunk> out;
    out.push_back(std::move(c));
    co_return out;
  }

  boost::asio::awaitable<std::expected<void, SyncError>> mark_synced(BlobType kind, const PendingChunk& chunk,
                                                                     std::string blob_id) override {
    std::lock_guard lk(mu);
    calls.push_back(fmt::format("mark {} {}", blob_type_name(kind), chunk.row_ids.size()));
    EXPECT_FALSE(blob_id.empty());
    if (fail_mark)
      co_return std::unexpected(SyncError::make(SyncErrorKind::Database, "failed to mark frames synced: x"));
    rows[kind] -= std::min<std::uint64_t>(rows[kind], chunk.row_ids.size());
    co_return std::expected<void, SyncError>{};
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  void set_rows(BlobType kind, std::uint64_t n) {
    std::lock_guard lk(mu);
    rows[kind] = n;
  }
};

SyncServiceConfig config_of(std::vector<BlobType> kinds, bool enabled = true, bool on_start = true,
                            std::uint64_t interval = 300) {
  return SyncServiceConfig{std::move(kinds), interval, 10, enabled, on_start};
}

boost::asio::awaitable<void> install(std::shared_ptr<SyncManager> m) {
  co_await m->install_keys(sync_derive_subkeys(vault::Key32::random(), 1));
}
boost::asio::awaitable<void> lock(std::shared_ptr<SyncManager> m) { co_await m->lock(); }

class SyncServiceLoop : public ::testing::Test {
 protected:
  void SetUp() override { vrt_.run(install(manager_)); }

  void start(SyncServiceConfig config, SyncCycleLimits limits = {}) {
    auto service = std::make_shared<SyncService>(manager_, std::move(config), provider_, limits);
    auto started = vrt_.run(start_on_runtime(service));
    ASSERT_THAT(started, IsOk());
    handle_.emplace(std::move(started->handle));
    events_.emplace(std::move(started->events));
  }
  static boost::asio::awaitable<std::expected<StartedSyncService, SyncError>> start_on_runtime(
      std::shared_ptr<SyncService> service) {
    co_return sync_service_start(std::move(service));
  }

  // The next event; fails the test after 20 s of real time.
  SyncEvent next() {
    for (int i = 0; i < 4000; ++i) {
      auto e = events_->try_recv();
      if (e) return std::move(*e);
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no event";
    return ev::Stopped{};
  }
  // The names of the events up to and including the next cycle's end (or Stopped).
  std::vector<std::string> cycle() {
    std::vector<std::string> names;
    for (;;) {
      auto e = next();
      names.emplace_back(sync_event_name(e));
      if (!std::holds_alternative<ev::CycleStarted>(e) && !std::holds_alternative<ev::Progress>(e)) {
        last_ = e;
        return names;
      }
    }
  }
  // The loop waits at its timer, and nothing was sent meanwhile.
  void expect_idle() {
    ASSERT_TRUE(vrt_.clock->wait_for_timers(1, 20s));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(events_->size(), 0u);
  }
  template <class F>
  auto call(F f) {
    return vrt_.run(f(*handle_));
  }

  VirtualRuntime vrt_;
  std::unique_ptr<FakeCloud> cloud_ = FakeCloud::start();
  std::shared_ptr<SyncManager> manager_ = testing::manager_for(*cloud_, "token", "device-1");
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::optional<SyncServiceHandle> handle_;
  std::optional<runtime::mpsc::Receiver<SyncEvent>> events_;
  SyncEvent last_;
};

const std::vector<std::string> kEmptyCycle = {"CycleStarted", "CycleCompleted"};

boost::asio::awaitable<std::expected<void, SyncError>> sync_now(SyncServiceHandle& h) { return h.sync_now(); }
boost::asio::awaitable<std::expected<void, SyncError>> stop(SyncServiceHandle& h) { return h.stop(); }
boost::asio::awaitable<std::expected<void, SyncError>> pause(SyncServiceHandle& h) { return h.pause(); }
boost::asio::awaitable<std::expected<void, SyncError>> resume(SyncServiceHandle& h) { return h.resume(); }

TEST_F(SyncServiceLoop, TwoCyclesAtStartThenOnePerInterval) {
  start(config_of({BlobType::ocr}));
  EXPECT_EQ(cycle(), kEmptyCycle);
  EXPECT_EQ(cycle(), kEmptyCycle);
  expect_idle();
  EXPECT_EQ(*vrt_.clock->next_deadline() - vrt_.clock->now(), 300s);
  for (int i = 0; i < 3; ++i) {
    vrt_.clock->advance(300s);
    EXPECT_EQ(cycle(), kEmptyCycle);
    expect_idle();
  }
  EXPECT_EQ(provider_->take_calls().size(), 5u);
}

TEST_F(SyncServiceLoop, MissedTicksGiveOneCycleNotABurst) {
  // The first tick's cycle hangs for an hour (a slow upload, a suspended machine).
  provider_->gate.close();
  start(config_of({BlobType::ocr}, true, false));
  ASSERT_TRUE(provider_->gate.wait_arrivals(1));
  vrt_.clock->advance(1h);
  provider_->gate.open();
  EXPECT_EQ(cycle(), kEmptyCycle);
  // Twelve ticks fell due meanwhile: one cycle for them, not twelve.
  EXPECT_EQ(cycle(), kEmptyCycle);
  expect_idle();
  // Back on the grid: the next tick falls on the next multiple of the period.
  EXPECT_EQ(*vrt_.clock->next_deadline() - vrt_.clock->now(), 300s);
  EXPECT_EQ(provider_->take_calls().size(), 2u);
}

TEST_F(SyncServiceLoop, ADisabledServiceRunsOnlyOnRequest) {
  start(config_of({BlobType::ocr}, false, true));
  expect_idle();
  vrt_.clock->advance(900s);
  expect_idle();
  EXPECT_TRUE(provider_->take_calls().empty());
  for (int i = 0; i < 2; ++i) {
    ASSERT_THAT(call(sync_now), IsOk());
    EXPECT_EQ(cycle(), kEmptyCycle);
  }
}

TEST_F(SyncServiceLoop, ABacklogDrainsInOneCycle) {
  provider_->set_rows(BlobType::ocr, 25);
  provider_->set_rows(BlobType::transcripts, 10);
  start(config_of({BlobType::ocr, BlobType::transcripts}, false, false));
  ASSERT_THAT(call(sync_now), IsOk());
  EXPECT_EQ(cycle(), (std::vector<std::string>{"CycleStarted", "Progress", "Progress", "Progress", "Progress",
                                               "CycleCompleted"}));
  const auto& done = std::get<ev::CycleCompleted>(last_).report;
  EXPECT_EQ(done.blobs_uploaded, 4u);
  EXPECT_EQ(done.bytes_uploaded, std::string("10 rows of ocr").size() * 2 + std::string("5 rows of ocr").size() +
                                     std::string("10 rows of transcripts").size());
  // Full chunks are followed by another call; a short or empty one ends the kind.
  EXPECT_EQ(provider_->take_calls(),
            (std::vector<std::string>{"get ocr", "mark ocr 10", "get ocr", "mark ocr 10", "get ocr", "mark ocr 5",
                                      "get transcripts", "mark transcripts 10", "get transcripts"}));
  EXPECT_EQ(cloud_->completed_blobs().size(), 4u);
}

TEST_F(SyncServiceLoop, TheBudgetEndsACycle) {
  provider_->set_rows(BlobType::ocr, 1'000'000);
  provider_->set_rows(BlobType::input, 1'000'000);
  SyncCycleLimits limits{3, 60s};
  start(config_of({BlobType::ocr, BlobType::input}, false, false), limits);
  ASSERT_THAT(call(sync_now), IsOk());
  cycle();
  // Three chunks per kind; the second kind still gets its turn.
  EXPECT_EQ(std::get<ev::CycleCompleted>(last_).report.blobs_uploaded, 6u);

  // Time: each call takes 25 s, so the third would start past the minute. Every kind is asked
  // once even then.
  provider_->take_calls();
  auto clock = vrt_.clock;
  provider_->on_get = [clock] { clock->advance(25s); };
  limits = {100, 60s};
  ASSERT_THAT(call(stop), IsOk());
  cycle();
  start(config_of({BlobType::ocr, BlobType::input}, false, false), limits);
  ASSERT_THAT(call(sync_now), IsOk());
  cycle();
  EXPECT_EQ(provider_->take_calls(),
            (std::vector<std::string>{"get ocr", "mark ocr 10", "get ocr", "mark ocr 10", "get ocr", "mark ocr 10",
                                      "get input", "mark input 10"}));
}

TEST_F(SyncServiceLoop, RowsThatStayUnsyncedAreNotUploadedAgainInTheSameCycle) {
  provider_->set_rows(BlobType::ocr, 100);
  provider_->fail_mark = true;
  ScopedLogCapture logs;
  start(config_of({BlobType::ocr}, false, false));
  ASSERT_THAT(call(sync_now), IsOk());
  EXPECT_EQ(cycle(), (std::vector<std::string>{"CycleStarted", "Progress", "CycleCompleted"}));
  EXPECT_EQ(std::get<ev::CycleCompleted>(last_).report.blobs_uploaded, 1u);
  EXPECT_EQ(provider_->take_calls(), (std::vector<std::string>{"get ocr", "mark ocr 10"}));
  EXPECT_EQ(
      logs->count(log::Level::error, "failed to mark blob as synced: database error: failed to mark frames synced: x"),
      1u);

  // An upload refused by the cloud: logged, not counted, not stamped, not asked again.
  provider_->fail_mark = false;
  cloud_->refuse_blobs([](const testing::FakeUploadMeta&) { return true; });
  ASSERT_THAT(call(sync_now), IsOk());
  EXPECT_EQ(cycle(), kEmptyCycle);
  EXPECT_EQ(std::get<ev::CycleCompleted>(last_).report.blobs_uploaded, 0u);
  EXPECT_EQ(std::get<ev::CycleCompleted>(last_).report.bytes_uploaded, 0u);
  EXPECT_EQ(provider_->take_calls(), (std::vector<std::string>{"get ocr"}));
  const auto refused = logs->find(log::Level::error, "failed to upload blob: server error: blob refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].target, "vistrel_core::sync::service");
}

TEST_F(SyncServiceLoop, OneFailedUploadLeavesTheOthers) {
  provider_->set_rows(BlobType::ocr, 10);
  provider_->set_rows(BlobType::transcripts, 3);
  cloud_->refuse_blobs([](const testing::FakeUploadMeta& m) { return m.blob_type == "ocr"; });
  start(config_of({BlobType::ocr, BlobType::transcripts}, false, false));
  ASSERT_THAT(call(sync_now), IsOk());
  EXPECT_EQ(cycle(), (std::vector<std::string>{"CycleStarted", "Progress", "CycleCompleted"}));
  const auto& r = std::get<ev::CycleCompleted>(last_).report;
  EXPECT_EQ(r.blobs_uploaded, 1u);
  EXPECT_EQ(r.bytes_uploaded, std::string("3 rows of transcripts").size());
}

TEST_F(SyncServiceLoop, FailuresSendCycleFailed) {
  start(config_of({BlobType::ocr}, false, false));
  provider_->fail_get = true;
  ASSERT_THAT(call(sync_now), IsOk());
  EXPECT_EQ(cycle(), (std::vector<std::string>{"CycleStarted", "CycleFailed"}));
  EXPECT_EQ(std::get<ev::CycleFailed>(last_).message, "database error: failed to query frames: boom");

  // A locked manager: no CycleStarted, nothing read.
  provider_->fail_get = false;
  provider_->take_calls();
  vrt_.run(lock(manager_));
  ASSERT_THAT(call(sync_now), IsOk());
  EXPECT_EQ(cycle(), (std::vector<std::string>{"CycleFailed"}));
  EXPECT_EQ(std::get<ev::CycleFailed>(last_).message, "key error: sync not initialized");
  EXPECT_TRUE(provider_->take_calls().empty());
}

TEST_F(SyncServiceLoop, EmptyKindListStillCompletes) {
  start(config_of({}, false, false));
  ASSERT_THAT(call(sync_now), IsOk());
  EXPECT_EQ(cycle(), kEmptyCycle);
  EXPECT_EQ(std::get<ev::CycleCompleted>(last_).report.blobs_uploaded, 0u);
  EXPECT_EQ(std::get<ev::CycleCompleted>(last_).report.bytes_uploaded, 0u);
}

TEST_F(SyncServiceLoop, StopDuringACycleIsObeyedAfterIt) {
  provider_->set_rows(BlobType::ocr, 5);
  start(config_of({BlobType::ocr}, false, false));
  provider_->gate.close();
  ASSERT_THAT(call(sync_now), IsOk());
  ASSERT_TRUE(provider_->gate.wait_arrivals(1));
  ASSERT_THAT(call(stop), IsOk());  // queued while the cycle waits
  EXPECT_EQ(events_->size(), 1u);   // CycleStarted only
  provider_->gate.open();
  EXPECT_EQ(cycle(), (std::vector<std::string>{"CycleStarted", "Progress", "CycleCompleted"}));
  EXPECT_EQ(cycle(), (std::vector<std::string>{"Stopped"}));
  for (auto f : {sync_now, stop, pause, resume}) {
    auto r = call(f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "server error: sync service not running");
  }
}

TEST_F(SyncServiceLoop, AGoneConsumerOrHandleDoesNotEndTheLoop) {
  start(config_of({BlobType::ocr}, true, false));
  EXPECT_EQ(cycle(), kEmptyCycle);
  events_.reset();
  handle_.reset();
  provider_->take_calls();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(vrt_.clock->wait_for_timers(1, 20s));
    vrt_.clock->advance(300s);
  }
  ASSERT_TRUE(vrt_.clock->wait_for_timers(1, 20s));
  EXPECT_EQ(provider_->take_calls().size(), 3u);
}

TEST_F(SyncServiceLoop, AFullEventChannelHoldsTheLoop) {
  provider_->set_rows(BlobType::ocr, 1'000'000);
  start(config_of({BlobType::ocr}, false, false), SyncCycleLimits{100, 1h});
  ASSERT_THAT(call(sync_now), IsOk());
  // CycleStarted and 63 Progress events fill the channel; the 64th chunk's event waits.
  for (int i = 0; i < 400 && events_->size() < kSyncEventCapacity; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_->size(), kSyncEventCapacity);
  EXPECT_EQ(cloud_->completed_blobs().size(), 64u);
  std::vector<std::string> names;
  while (names.empty() || names.back() != "CycleCompleted") names.emplace_back(sync_event_name(next()));
  EXPECT_EQ(names.size(), 102u);
}

TEST_F(SyncServiceLoop, PausedMeansNoCyclesUntilResumed) {
  provider_->set_rows(BlobType::ocr, 5);
  provider_->gate.close();
  start(config_of({BlobType::ocr}, true, false));
  ASSERT_TRUE(provider_->gate.wait_arrivals(1));  // the first tick's cycle is running
  std::atomic<bool> paused{false};
  auto participant = make_sync_service_participant(*handle_);
  EXPECT_EQ(participant->name(), "sync service");
  auto waiting = vrt_.spawn([](std::shared_ptr<vault::VaultParticipant> p,
                               std::atomic<bool>& flag) -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto r = co_await p->stop();
    flag = true;
    co_return r;
  }(participant, paused));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(paused.load());  // the running cycle ends first
  provider_->gate.open();
  EXPECT_THAT(vrt_.join(waiting), IsOk());
  EXPECT_EQ(cycle(), (std::vector<std::string>{"CycleStarted", "Progress", "CycleCompleted"}));
  provider_->take_calls();

  vrt_.clock->advance(900s);
  ASSERT_THAT(call(sync_now), IsOk());
  expect_idle();
  EXPECT_TRUE(provider_->take_calls().empty());

  EXPECT_THAT(vrt_.run(participant->start()), IsOk());
  vrt_.clock->advance(300s);
  EXPECT_EQ(cycle(), kEmptyCycle);

  // An ended service counts as paused.
  ASSERT_THAT(call(stop), IsOk());
  EXPECT_EQ(cycle(), (std::vector<std::string>{"Stopped"}));
  EXPECT_THAT(vrt_.run(participant->stop()), IsOk());
  EXPECT_THAT(vrt_.run(participant->start()), IsOk());
}

TEST_F(SyncServiceLoop, IntervalZeroIsRefused) {
  auto service = std::make_shared<SyncService>(manager_, config_of({BlobType::ocr}, true, true, 0), provider_);
  auto started = vrt_.run(start_on_runtime(service));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, kSyncIntervalTooSmall);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(provider_->take_calls().empty());
}

}  // namespace
}  // namespace vistrel::sync
