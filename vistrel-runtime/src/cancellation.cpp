#include "vistrel/runtime/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "vistrel/runtime/detail/waiter.hpp"

namespace vistrel::runtime {

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  detail::WaitList waiters;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mutex);
      if (cancelled.exchange(true)) return;
      waiters.wake_all();
      kids.swap(children);
    }
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel();
    }
  }
};

namespace {
boost::asio::awaitable<void> await_cancelled(std::shared_ptr<CancellationToken::State> st) {
  for (;;) {
    std::shared_ptr<detail::Waiter> w;
    {
      std::lock_guard lk(st->mutex);
      if (st->cancelled.load()) co_return;
      w = st->waiters.add();
    }
    if (co_await detail::wait(w) == detail::WaitStatus::cancelled) {
      std::lock_guard lk(st->mutex);
      st->waiters.remove(w.get());
      detail::throw_cancelled();
    }
  }
}
}  // namespace

CancellationToken::CancellationToken() : st_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { st_->cancel(); }

bool CancellationToken::is_cancelled() const { return st_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const { return await_cancelled(st_); }

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard lk(st_->mutex);
    if (!st_->cancelled.load()) {
      std::erase_if(st_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      st_->children.push_back(kid);
      return CancellationToken(std::move(kid));
    }
  }
  kid->cancel();
  return CancellationToken(std::move(kid));
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

const CancellationToken& shutdown_token() {
  static const CancellationToken token;
  return token;
}

void request_shutdown() { shutdown_token().cancel(); }

bool shutdown_requested() { return shutdown_token().is_cancelled(); }

}  // namespace vistrel::runtime
