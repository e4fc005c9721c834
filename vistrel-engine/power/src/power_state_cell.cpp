#include "vistrel/engine/power/power_state_cell.hpp"

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::power {

PowerState PowerStateCell::current() const {
  std::lock_guard lock(mu_);
  return state_;
}

void PowerStateCell::store(const PowerState& s) {
  std::lock_guard lock(mu_);
  state_ = s;
}

boost::asio::awaitable<void> PowerStateCell::run(runtime::CancellationToken stop) {
  while (!stop.is_cancelled()) {
    auto job = [this]() { return source_->sample_power_state(); };
    PowerState s = co_await runtime::spawn_blocking(std::move(job));
    log::debug("vistrel_engine::power::monitor", "power state: on_ac={}, battery={}, thermal={}, low_power={}", s.on_ac,
               s.battery_pct ? fmt::format("Some({})", *s.battery_pct) : std::string("None"),
               thermal_state_name(s.thermal_state), s.os_low_power);
    store(s);
    auto slept = co_await runtime::with_cancellation(stop, runtime::sleep_for(kSampleInterval));
    if (!slept) break;
  }
}

}  // namespace vistrel::engine::power
