#pragma once
// Virtual time for tests. Install it with RuntimeOptions::clock (or set_clock) and drive it with advance().
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "vistrel/runtime/clock.hpp"

namespace vistrel::runtime {

// Virtual time for tests: now() only moves when advance() is called; timers whose deadline is
// reached fire from inside advance(), in deadline order.
class VirtualClock final : public Clock {
 public:
  // Starts at `start` (monotonic) and `system_start` (wall clock).
  explicit VirtualClock(Instant start = Instant{} + std::chrono::hours(1),
                        SystemTime system_start = SystemTime{} + std::chrono::hours(24 * 365 * 55));

  Instant now() const override;
  SystemTime system_now() const override;
  std::shared_ptr<TimerHandle> arm(const boost::asio::any_io_executor& ex, Instant deadline,
                                   std::function<void()> fire) override;

  // Moves time forward by `d`, firing every timer that becomes due (also timers armed by the
  // callbacks themselves, while they fall inside the step).
  void advance(Duration d);
  void advance_to(Instant t);
  // Jumps to the earliest pending deadline and fires it; false when no timer is pending.
  bool advance_to_next();
  void set_system_time(SystemTime t);

  std::size_t pending_timers() const;
  std::optional<Instant> next_deadline() const;
  // Blocks the calling (test) thread until at least `n` timers are pending or `real_timeout` of
  // real time passed. Lets a test wait until its tasks have reached their sleeps.
  bool wait_for_timers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vistrel::runtime
