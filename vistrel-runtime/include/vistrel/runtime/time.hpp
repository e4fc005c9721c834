#pragma once
// Timers on the executor's clock (real, or a VirtualClock in tests).
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/error.hpp"

namespace vistrel::runtime {

// Completes after `d` / at `t`. Cancellation (abort, timeout, token) unwinds as usual.
boost::asio::awaitable<void> sleep_for(Duration d);
boost::asio::awaitable<void> sleep_until(Instant t);
// The current instant of the awaiting coroutine's clock.
boost::asio::awaitable<Instant> now();
// Lets other ready work of the executor run first.
boost::asio::awaitable<void> yield_now();

namespace detail {
// Runs `work` and `stop` together on the current executor; whichever finishes first cancels the
// other, and both have ended when this returns. True when `work` ran to completion, which wins even
// if `stop` finished first (a value that arrived at the deadline is kept). Rethrows an exception of
// `work` unless it is the cancellation caused by `stop` finishing.
boost::asio::awaitable<bool> race(boost::asio::awaitable<void> work, boost::asio::awaitable<void> stop);

template <class T>
boost::asio::awaitable<void> store_into(std::optional<T>& out, boost::asio::awaitable<T> aw) {
  out.emplace(co_await std::move(aw));
}
inline boost::asio::awaitable<void> store_into(std::optional<std::monostate>& out, boost::asio::awaitable<void> aw) {
  co_await std::move(aw);
  out.emplace();
}
template <class T>
using slot_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `aw` until `stop` finishes; the value of `aw`, or `err` when `stop` came first (aw cancelled).
template <class T>
boost::asio::awaitable<std::expected<T, RuntimeError>> run_until(boost::asio::awaitable<T> aw,
                                                                 boost::asio::awaitable<void> stop, RuntimeError err) {
  std::optional<slot_t<T>> out;
  bool done = co_await race(store_into(out, std::move(aw)), std::move(stop));
  if (!done) co_return std::unexpected(std::move(err));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, RuntimeError>{};
  } else {
    co_return std::move(*out);
  }
}
}  // namespace detail

// Runs `aw` with a time limit; on expiry `aw` is cancelled (it unwinds at its next suspension) and
// the result is ErrorKind::timed_out.
template <class T>
boost::asio::awaitable<std::expected<T, RuntimeError>> timeout_at(Instant deadline, boost::asio::awaitable<T> aw) {
  return detail::run_until(std::move(aw), sleep_until(deadline), RuntimeError::make(ErrorKind::timed_out, "timeout"));
}
template <class T>
boost::asio::awaitable<std::expected<T, RuntimeError>> timeout(Duration d, boost::asio::awaitable<T> aw) {
  return detail::run_until(std::move(aw), sleep_for(d), RuntimeError::make(ErrorKind::timed_out, "timeout"));
}

// Periodic ticks. The first tick completes at once; later ticks every `period` after it.
class Interval {
 public:
  enum class MissedTick {
    burst,  // catch up: fire the missed ticks back to back
    delay,  // next tick one period after the late one
    skip,   // next tick on the original grid, missed ones dropped
  };
  explicit Interval(Duration period, MissedTick missed = MissedTick::burst) : period_(period), missed_(missed) {}
  // Waits for the next tick and returns its scheduled instant.
  boost::asio::awaitable<Instant> tick();
  // Starts the grid again from now (the next tick is one period away).
  void reset() { reset_ = true; }
  Duration period() const { return period_; }

 private:
  Duration period_;
  MissedTick missed_;
  std::optional<Instant> next_;
  bool reset_ = false;
};

}  // namespace vistrel::runtime
