#pragma once
// Injectable time source. Every timer of the runtime (sleep_for, timeout, Interval, the deadline
// variants of the primitives) reads the clock of the execution context it runs on, so a test that
// installs a VirtualClock drives all of them by calling advance().
#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class any_io_executor;
class execution_context;
}  // namespace boost::asio

namespace vistrel::runtime {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;     // monotonic
using SystemTime = std::chrono::system_clock::time_point;  // wall clock

// A one-shot timer armed on a clock. cancel() is thread-safe and idempotent; once it returns the
// callback will not start (it may already be running).
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual SystemTime system_now() const = 0;
  // Calls `fire` once, at or after `deadline`, from a thread of `ex` (real clock) or from the thread
  // that advances time (virtual clock), unless the handle is cancelled first.
  virtual std::shared_ptr<TimerHandle> arm(const boost::asio::any_io_executor& ex, Instant deadline,
                                           std::function<void()> fire) = 0;
};

// The process's real clock (steady_clock / system_clock).
std::shared_ptr<Clock> real_clock();

// The clock that timers on `ex` use: the one installed on its execution context, else the real one.
Clock& clock_for(const boost::asio::any_io_executor& ex);
std::shared_ptr<Clock> shared_clock_for(const boost::asio::any_io_executor& ex);
// Installs `clock` for every timer of `ctx` (a Runtime does this from its options). Install it
// before anything waits on `ctx`.
void set_clock(boost::asio::execution_context& ctx, std::shared_ptr<Clock> clock);

}  // namespace vistrel::runtime
