#pragma once
// Cooperative cancellation and the process-wide shutdown signal.
//
// Two mechanisms exist and meet here:
//  - Asio cancellation: JoinHandle::abort(), timeout() and with_cancellation() emit a cancellation on
//    the task's slot; the operation the task is suspended in ends, the task unwinds with a
//    boost::system::system_error(operation_aborted) and ends as "cancelled". Do not swallow that
//    exception (catch (...) must rethrow it: see is_cancellation()).
//  - CancellationToken: a flag that code checks or awaits, shared by many tasks; a child token is
//    cancelled with its parent.
#include <exception>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/error.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::runtime {

class CancellationToken {
 public:
  CancellationToken();  // a new, uncancelled root token
  // Cancels this token and every child; idempotent, callable from any thread.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once when it already is).
  boost::asio::awaitable<void> cancelled() const;
  // A token cancelled together with this one, and cancellable alone.
  CancellationToken child() const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Runs `aw` until `token` is cancelled; then `aw` is cancelled and the result is ErrorKind::cancelled.
template <class T>
boost::asio::awaitable<std::expected<T, RuntimeError>> with_cancellation(const CancellationToken& token,
                                                                         boost::asio::awaitable<T> aw) {
  return detail::run_until(std::move(aw), token.cancelled(),
                           RuntimeError::make(ErrorKind::cancelled, "cancellation token"));
}

// True when `e` is the unwinding of a cancelled operation (operation_aborted).
bool is_cancellation(const std::exception_ptr& e);

// The process-wide shutdown signal (set on an interrupt, or by request_shutdown()).
const CancellationToken& shutdown_token();
void request_shutdown();
bool shutdown_requested();
inline boost::asio::awaitable<void> wait_for_shutdown() { return shutdown_token().cancelled(); }

}  // namespace vistrel::runtime
