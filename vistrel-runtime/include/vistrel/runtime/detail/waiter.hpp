#pragma once
// The one suspension point every primitive of the runtime is built on: a coroutine parks on a
// Waiter until another thread wakes it, its deadline passes on the executor's clock, or its
// awaiting operation is cancelled through Asio's cancellation slots.
// Owners keep their waiters in a WaitList guarded by their own mutex and decide under that mutex
// who is woken, so a hand-off (a permit, a value) is never lost to a racing time-out.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"

namespace vistrel::runtime::detail {

enum class WaitStatus : std::uint8_t {
  woken,      // wake() was called
  timed_out,  // the deadline passed
  cancelled,  // the awaiting coroutine was cancelled
};

class Waiter;  // opaque, always held by shared_ptr

std::shared_ptr<Waiter> make_waiter();
// Ends the wait with `woken` and stores `value` for the woken side; false when the wait had
// already ended (timed out, cancelled, or woken before). Thread-safe; never runs the waiter inline.
bool wake(Waiter& w, std::uint64_t value = 0);
std::uint64_t woken_value(const Waiter& w);
// Suspends the calling coroutine. Call at most once per waiter. A wake() that happens before the
// call is not lost. A non-cancellable wait ignores the awaiting operation's cancellation slot.
boost::asio::awaitable<WaitStatus> wait(std::shared_ptr<Waiter> w, std::optional<Instant> deadline = std::nullopt,
                                        bool cancellable = true);

// Throws the operation_aborted system_error that unwinds a cancelled task (Asio's convention).
[[noreturn]] void throw_cancelled();

// FIFO list of parked waiters. Not synchronised: callers hold their own mutex.
class WaitList {
 public:
  std::shared_ptr<Waiter> add();
  // Removes `w` if it is still listed (after a time-out or cancellation).
  void remove(const Waiter* w);
  // Wakes the oldest waiter that still waits; false when none did.
  bool wake_one(std::uint64_t value = 0);
  void wake_all(std::uint64_t value = 0);
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

 private:
  std::deque<std::shared_ptr<Waiter>> list_;
};

}  // namespace vistrel::runtime::detail
