#include "vistrel/audio/audio_manager/reconciliation_worker.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"

using namespace vistrel;
using namespace vistrel::audio::audio_manager;
using namespace std::chrono_literals;

namespace {
struct Fixture : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<vistrel::testing::LogCapture> sink = std::make_shared<vistrel::testing::LogCapture>(
      vistrel::testing::LogCapture::Options{.target_prefix = "vistrel_audio"});
  std::atomic<int> sweeps{0};
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
    log::install(sink);
  }
  void TearDown() override {
    rt.reset();
    log::install(nullptr);
  }
  // Advances one period and lets the pass finish (the worker is back in its sleep).
  void period() {
    ASSERT_TRUE(clock->wait_for_timers(1));
    clock->advance(120s);
    ASSERT_TRUE(clock->wait_for_timers(1));
  }
};

ReconciliationHandles handles(std::atomic<int>& sweeps, std::function<std::uint64_t()> body, bool engine = true,
                              std::optional<bool> active = std::nullopt) {
  ReconciliationHandles h;
  if (active) {
    bool a = *active;
    h.is_audio_active = [a]() -> boost::asio::awaitable<bool> { co_return a; };
  }
  h.lock_engine = [engine]() -> boost::asio::awaitable<std::shared_ptr<void>> {
    if (!engine) co_return nullptr;
    co_return std::make_shared<int>(1);
  };
  h.sweep = [&sweeps, body](const std::shared_ptr<void>&) -> boost::asio::awaitable<std::uint64_t> {
    ++sweeps;
    co_return body();
  };
  return h;
}
}  // namespace

TEST_F(Fixture, SweepCountsLogOnlyAboveZeroAndFirstPassWaitsAPeriod) {
  int calls = 0;
  auto h = rt->spawn("w", background_reconciliation_worker(handles(sweeps, [&] { return ++calls == 1 ? 3u : 0u; })));
  ASSERT_TRUE(clock->wait_for_timers(1));
  clock->advance(119s);
  EXPECT_EQ(sweeps, 0);
  clock->advance(1s);
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(sweeps, 1);
  auto l = sink->take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].text(), "reconciliation: transcribed 3 orphaned chunks");
  period();
  EXPECT_EQ(sweeps, 2);
  EXPECT_TRUE(sink->take().empty());
  h.abort();
}

TEST_F(Fixture, ActiveAudioAndEmptyEngineSkipTheSweep) {
  auto h1 = rt->spawn("a", background_reconciliation_worker(handles(
                               sweeps, [] { return 1u; }, true, true)));
  period();
  period();
  EXPECT_EQ(sweeps, 0);
  auto l = sink->take();
  ASSERT_EQ(l.size(), 2u);  // one debug line per pass
  EXPECT_EQ(l[0].text(), "reconciliation: skipping background sweep during active audio session");
  h1.abort();

  auto h2 = rt->spawn("b", background_reconciliation_worker(handles(
                               sweeps, [] { return 1u; }, false, false)));
  period();
  EXPECT_EQ(sweeps, 0);
  EXPECT_TRUE(sink->take().empty());
  h2.abort();
}

TEST_F(Fixture, FaultsAreLoggedAndTheWorkerGoesOn) {
  int calls = 0;
  auto h = rt->spawn("w", background_reconciliation_worker(handles(sweeps, [&]() -> std::uint64_t {
                       ++calls;
                       if (calls == 1) throw std::runtime_error("boom");
                       if (calls == 2) throw 42;
                       return 0;
                     })));
  period();
  period();
  period();
  EXPECT_EQ(sweeps, 3);
  auto l = sink->take();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].level, log::Level::error);
  EXPECT_EQ(l[0].text(), "reconciliation: sweep panicked, worker continues: boom");
  EXPECT_EQ(l[1].text(), "reconciliation: sweep panicked, worker continues: unknown cause");
  h.abort();
}
