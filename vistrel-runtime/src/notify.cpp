#include "vistrel/runtime/notify.hpp"

#include "vistrel/runtime/time.hpp"

namespace vistrel::runtime {

void Notify::notify_one() {
  std::lock_guard lk(mutex_);
  if (!waiters_.wake_one()) permit_ = true;
}

void Notify::notify_waiters() {
  std::lock_guard lk(mutex_);
  waiters_.wake_all();
}

bool Notify::has_permit() const {
  std::lock_guard lk(mutex_);
  return permit_;
}

std::size_t Notify::waiting() const {
  std::lock_guard lk(mutex_);
  return waiters_.size();
}

boost::asio::awaitable<bool> Notify::wait(std::optional<Instant> deadline) {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(mutex_);
    if (permit_) {
      permit_ = false;
      co_return true;
    }
    w = waiters_.add();
  }
  auto st = co_await detail::wait(w, deadline);
  if (st == detail::WaitStatus::woken) co_return true;
  {
    std::lock_guard lk(mutex_);
    waiters_.remove(w.get());
  }
  if (st == detail::WaitStatus::cancelled) detail::throw_cancelled();
  co_return false;
}

boost::asio::awaitable<void> Notify::notified() { co_await wait(std::nullopt); }

boost::asio::awaitable<bool> Notify::notified_for(Duration d) {
  Instant deadline = (co_await now()) + d;
  co_return co_await wait(deadline);
}

boost::asio::awaitable<bool> Notify::notified_until(Instant deadline) { return wait(deadline); }

}  // namespace vistrel::runtime
