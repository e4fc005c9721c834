#include "vistrel/runtime/time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/detail/waiter.hpp"

namespace asio = boost::asio;

namespace vistrel::runtime {

asio::awaitable<Instant> now() { co_return clock_for(co_await asio::this_coro::executor).now(); }

asio::awaitable<void> sleep_until(Instant t) {
  auto w = detail::make_waiter();
  if (co_await detail::wait(w, t) == detail::WaitStatus::cancelled) detail::throw_cancelled();
}

asio::awaitable<void> sleep_for(Duration d) {
  Instant deadline = clock_for(co_await asio::this_coro::executor).now() + d;
  co_await sleep_until(deadline);
}

asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

namespace detail {

asio::awaitable<bool> race(asio::awaitable<void> work, asio::awaitable<void> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ework, estop] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!ework) co_return true;
  if (!is_cancellation(ework)) std::rethrow_exception(ework);
  if (estop && !is_cancellation(estop)) std::rethrow_exception(estop);
  if (!estop) co_return false;    // `stop` finished and cancelled `work`
  std::rethrow_exception(ework);  // both cancelled: the caller itself is being cancelled
}

}  // namespace detail

asio::awaitable<Instant> Interval::tick() {
  auto& clock = clock_for(co_await asio::this_coro::executor);
  Instant t = clock.now();
  if (!next_) {
    next_ = t;
  } else if (reset_) {
    next_ = t + period_;
  }
  reset_ = false;
  if (*next_ > t) {
    co_await sleep_until(*next_);
    t = clock.now();
  }
  Instant fired = *next_;
  switch (missed_) {
    case MissedTick::burst:
      next_ = fired + period_;
      break;
    case MissedTick::delay:
      next_ = (t > fired ? t : fired) + period_;
      break;
    case MissedTick::skip:
      if (period_.count() > 0 && t >= fired + period_) {
        next_ = fired + period_ * ((t - fired) / period_ + 1);
      } else {
        next_ = fired + period_;
      }
      break;
  }
  co_return fired;
}

}  // namespace vistrel::runtime
