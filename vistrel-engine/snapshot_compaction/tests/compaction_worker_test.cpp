#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/engine/snapshot_compaction/worker.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::snapshot_compaction {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(CompactionWorkerRules, ThrottleAndNextPassDelay) {
  struct Case {
    ThermalState thermal;
    std::size_t batch;
    std::optional<std::size_t> found;  // nothing: the pass failed
    std::chrono::seconds delay;
  };
  for (const Case& c :
       {Case{ThermalState::Nominal, 100, 5000, 5s}, Case{ThermalState::Nominal, 100, 4999, 300s},
        Case{ThermalState::Fair, 100, 5000, 5s}, Case{ThermalState::Nominal, 100, 0, 300s},
        Case{ThermalState::Nominal, 100, std::nullopt, 300s}, Case{ThermalState::Serious, 50, 5000, 30s},
        Case{ThermalState::Serious, 50, 1, 30s}, Case{ThermalState::Critical, 50, 5000, 120s},
        Case{ThermalState::Critical, 50, std::nullopt, 120s}}) {
    const auto t = throttle_for(c.thermal);
    EXPECT_EQ(t.batch_size, c.batch) << int(c.thermal);
    std::expected<std::size_t, CompactionError> pass =
        c.found ? std::expected<std::size_t, CompactionError>(*c.found)
                : std::unexpected(CompactionError{CompactionErrorKind::database, {}, "x"});
    EXPECT_EQ(next_pass_delay(t, pass), c.delay) << int(c.thermal) << " found " << c.found.value_or(-1);
  }
}

class CompactionWorkerTest : public ::testing::Test {
 protected:
  vistrel::testing::TempDir dir{"compaction-worker"};
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(
      runtime::Instant{} + 1h, runtime::SystemTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)));
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<db::DatabaseManager> database;

  struct Call {
    std::string device;
    std::vector<std::int64_t> ids;
  };
  std::mutex mu;
  std::vector<Call> calls;
  std::function<BatchResult(const Call&)> reply = [](const Call& c) {
    BatchResult r;
    r.handled = c.ids.size();
    return r;
  };

  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
    database = **rt->block_on(db::DatabaseManager::open((dir.path() / "db.sqlite").string()));
  }
  void TearDown() override {
    (void)rt->block_on(database->close());
    rt.reset();
  }

  db::UtcTime now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->system_now()); }

  std::vector<std::int64_t> add(const std::string& device, int n, db::UtcTime first) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      db::InsertSnapshotFrame f;
      f.device_name = device;
      f.snapshot_path = fmt::format("/snaps/{}_{}.jpg", device, i);
      f.timestamp = first + std::chrono::seconds(i);
      db::WriteOp op{std::move(f)};
      auto r = rt->block_on(database->submit(std::move(op)));
      ids.push_back((*r)->id);
    }
    return ids;
  }

  WorkerConfig config(std::function<PowerState()> power = {}) {
    WorkerConfig c;
    c.db = database;
    c.video_quality = "balanced";
    c.power = std::move(power);
    c.run_batch =
        [this](std::string device,
               std::vector<SnapshotEntry> batch) -> asio::awaitable<std::expected<BatchResult, CompactionError>> {
      Call call{device, {}};
      for (const auto& e : batch) call.ids.push_back(e.frame_id);
      std::lock_guard lock(mu);
      calls.push_back(call);
      co_return reply(call);
    };
    return c;
  }

  std::vector<std::pair<std::string, std::size_t>> batch_sizes() {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& c : calls) out.emplace_back(c.device, c.ids.size());
    return out;
  }
};

TEST_F(CompactionWorkerTest, DevicesInByteOrderCutIntoBatchesOfTheThrottle) {
  add("a", 3, now() - 2h);
  add("B", 230, now() - 1h);
  CompactionWorker worker(config());
  using Sizes = std::vector<std::pair<std::string, std::size_t>>;
  for (auto [size, want] :
       {std::pair<std::size_t, Sizes>{100, {{"B", 100}, {"B", 100}, {"B", 30}, {"a", 3}}},
        std::pair<std::size_t, Sizes>{50, {{"B", 50}, {"B", 50}, {"B", 50}, {"B", 50}, {"B", 30}, {"a", 3}}}}) {
    calls.clear();
    auto found = rt->block_on(worker.compact_cycle(size));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, 233u);
    EXPECT_EQ(batch_sizes(), want) << size;
  }
}

TEST_F(CompactionWorkerTest, CutOffSkipSetAndSizeChangeContinuation) {
  const auto at_cutoff = add("m", 1, now() - 600s);
  const auto before = add("m", 1, now() - 600s - 1ms);
  const auto older = add("m", 4, now() - 3h);  // ids: oldest first within the device
  CompactionWorker worker(config());
  // The first batch ends after 2 entries (a size change) and reports one undecodable frame.
  reply = [&](const Call& c) {
    BatchResult r;
    r.handled = c.ids.size() == 5 ? 2 : c.ids.size();
    if (c.ids.size() == 5) r.undecodable = {older[1]};
    return r;
  };
  auto found = rt->block_on(worker.compact_cycle(100));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, 5u);  // the frame exactly at the cut-off is not eligible
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ids, (std::vector<std::int64_t>{older[0], older[1], older[2], older[3], before[0]}));
  EXPECT_EQ(calls[1].ids, (std::vector<std::int64_t>{older[2], older[3], before[0]}));
  (void)at_cutoff;

  calls.clear();
  found = rt->block_on(worker.compact_cycle(100));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, 4u);  // the undecodable frame stays out
  EXPECT_EQ(calls[0].ids, (std::vector<std::int64_t>{older[0], older[2], older[3], before[0]}));
}

// With image redaction on, JPEGs whose image is still pending stay out of the chunks; stamped ones,
// redacted or skipped (negative), go in.
TEST_F(CompactionWorkerTest, WithImageRedactionOnlyStampedFramesAreTaken) {
  const auto ids = add("m", 3, now() - 2h);
  for (auto [id, stamp] : {std::pair(ids[0], std::int64_t{1700000000}), std::pair(ids[2], std::int64_t{-1700000000})}) {
    std::vector<db::SqlParam> params;
    params.emplace_back(stamp);
    params.emplace_back(id);
    auto done = rt->block_on(
        database->execute_queued("UPDATE frames SET image_redacted_at = ?1 WHERE id = ?2", std::move(params)));
    ASSERT_TRUE(done && *done);
  }
  for (bool only : {false, true}) {
    calls.clear();
    auto c = config();
    c.redacted_images_only = only;
    CompactionWorker worker(std::move(c));
    auto found = rt->block_on(worker.compact_cycle(100));
    ASSERT_TRUE(found && *found);
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::int64_t> stamped{ids[0], ids[2]};
    EXPECT_EQ(calls[0].ids, only ? stamped : ids) << only;
  }
}

// A pass (or, on battery, a skip) after the start delay, then the next one exactly `next` later.
TEST_F(CompactionWorkerTest, ScheduleOnBatteryThrottledAndStopped) {
  add("m", 3, now() - 2h);
  struct Case {
    PowerState power;
    std::chrono::seconds next;
  };
  for (const Case& c : {Case{{std::nullopt, false, false, ThermalState::Nominal}, 300s},
                        Case{{std::nullopt, true, false, ThermalState::Nominal}, 300s},
                        Case{{std::nullopt, true, false, ThermalState::Serious}, 30s},
                        Case{{std::nullopt, true, false, ThermalState::Critical}, 120s}}) {
    SCOPED_TRACE(::testing::Message() << "ac " << c.power.on_ac << " thermal " << int(c.power.thermal_state));
    auto logs = vistrel::testing::LogCapture::install();
    calls.clear();
    auto cfg = config([p = c.power] { return p; });
    runtime::CancellationToken stop = cfg.stop;
    auto worker = std::make_shared<CompactionWorker>(std::move(cfg));
    auto looks = [&] {
      std::lock_guard lock(mu);
      return c.power.on_ac ? calls.size() : logs->count("snapshot compaction: skipping \u2014 on battery");
    };
    auto settle = [&](std::size_t want) {
      for (int i = 0; i < 400 && looks() < want; ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(30ms);  // the next wait gets armed
      return looks();
    };
    auto quiet = [&] {
      std::this_thread::sleep_for(50ms);
      return looks();
    };
    const std::size_t base = clock->pending_timers();
    auto body = [](std::shared_ptr<CompactionWorker> w) -> asio::awaitable<void> { co_await w->run(); };
    auto handle = runtime::spawn(rt->handle(), "worker", body(worker));
    ASSERT_TRUE(clock->wait_for_timers(base + 1));
    clock->advance(59s);
    EXPECT_EQ(quiet(), 0u);
    clock->advance(1s);
    EXPECT_EQ(settle(1), 1u);
    clock->advance(c.next - 1s);
    EXPECT_EQ(quiet(), 1u);
    clock->advance(1s);
    EXPECT_EQ(settle(2), 2u);
    if (!c.power.on_ac) {
      EXPECT_TRUE(calls.empty());  // nothing queried or compacted on battery
    }
    stop.cancel();
    auto joined = rt->block_on(handle.join());
    EXPECT_TRUE(joined.has_value());
    EXPECT_EQ(logs->count("snapshot compaction worker shutting down"), 1u);
    log::install(nullptr);
  }
}

TEST_F(CompactionWorkerTest, StopDuringTheStartDelayEndsAtOnce) {
  auto cfg = config();
  runtime::CancellationToken stop = cfg.stop;
  auto worker = std::make_shared<CompactionWorker>(std::move(cfg));
  const std::size_t base = clock->pending_timers();
  auto body = [](std::shared_ptr<CompactionWorker> w) -> asio::awaitable<void> { co_await w->run(); };
  auto handle = runtime::spawn(rt->handle(), "worker", body(worker));
  ASSERT_TRUE(clock->wait_for_timers(base + 1));
  stop.cancel();
  auto joined = rt->block_on(handle.join());
  EXPECT_TRUE(joined.has_value());
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace vistrel::engine::snapshot_compaction
