#pragma once
// Single-permit wake-up signal. notify_one() wakes the oldest waiter, or stores one permit when
// nobody waits (several notifications before a wait count as one); the next notified() consumes it.
// Constructible as a plain global: it needs no executor until somebody waits.
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/detail/waiter.hpp"

namespace vistrel::runtime {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiter (FIFO) or stores the permit. Callable from any thread, also from non-runtime
  // threads (platform callbacks).
  void notify_one();
  // Wakes every current waiter; stores no permit.
  void notify_waiters();
  // Consumes the permit or waits for the next notify_one / notify_waiters.
  boost::asio::awaitable<void> notified();
  // As notified(); false when `d` (or `deadline`) passed first, on the executor's clock.
  boost::asio::awaitable<bool> notified_for(Duration d);
  boost::asio::awaitable<bool> notified_until(Instant deadline);
  // True when a permit is stored (for tests and diagnostics).
  bool has_permit() const;
  // Coroutines waiting now (diagnostics and tests).
  std::size_t waiting() const;

 private:
  boost::asio::awaitable<bool> wait(std::optional<Instant> deadline);
  mutable std::mutex mutex_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

}  // namespace vistrel::runtime
