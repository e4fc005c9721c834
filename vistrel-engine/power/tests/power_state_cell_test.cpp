#include "vistrel/engine/power/power_state_cell.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::engine::power {
namespace {

using namespace std::chrono_literals;

struct Counting final : PowerSource {
  std::atomic<int> samples{0};
  PowerState sample_power_state() override {
    ++samples;
    return PowerState{42, false, false, ThermalState::Serious};
  }
};

TEST(PowerStateCell, AcNominalUntilTheFirstSampleThenEveryTenSeconds) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.clock = clock;
  auto rt = std::move(*runtime::Runtime::create(o));
  auto source = std::make_shared<Counting>();
  PowerStateCell cell(source);
  EXPECT_EQ(cell.current(), (PowerState{std::nullopt, true, false, ThermalState::Nominal}));

  runtime::CancellationToken stop;
  auto body = [](PowerStateCell* c, runtime::CancellationToken s) -> boost::asio::awaitable<void> {
    co_await c->run(std::move(s));
  };
  auto handle = runtime::spawn(rt->handle(), "power-cell", body(&cell, stop));
  ASSERT_TRUE(clock->wait_for_timers(1));
  EXPECT_EQ(source->samples, 1);
  EXPECT_EQ(cell.current(), (PowerState{42, false, false, ThermalState::Serious}));
  clock->advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source->samples, 1);
  clock->advance(1s);
  for (int i = 0; i < 200 && source->samples < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(source->samples, 2);
  stop.cancel();
  EXPECT_TRUE(rt->block_on(handle.join()).has_value());
}

}  // namespace
}  // namespace vistrel::engine::power
