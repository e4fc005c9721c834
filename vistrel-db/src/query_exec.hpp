#pragma once
// How the read queries run: one pooled read connection per statement on the blocking pool,
// interrupted when the caller is cancelled, and joint waits where the first error cancels
// the others.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::db::detail {

// While alive, a cancellation of the awaiting coroutine interrupts the connection's statement.
class InterruptOnCancel {
 public:
  InterruptOnCancel(boost::asio::cancellation_slot slot, std::shared_ptr<InterruptHandle> handle) : slot_(slot) {
    if (slot_.is_connected() && handle) {
      slot_.assign([h = std::move(handle)](boost::asio::cancellation_type t) {
        if (t != boost::asio::cancellation_type::none) h->interrupt();
      });
    }
  }
  InterruptOnCancel(const InterruptOnCancel&) = delete;
  ~InterruptOnCancel() {
    if (slot_.is_connected()) slot_.clear();
  }

 private:
  boost::asio::cancellation_slot slot_;
};

// Runs `fn(Connection&)` (returning DbResult<T>) on a read-pool connection. A fatal or
// unable-to-open error detaches the connection; the connection returns to the pool in any case.
template <class F>
auto run_read(std::shared_ptr<ConnectionPool> pool, F fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  if (!pool) co_return R(std::unexpected(DbError::pool_closed()));
  auto pc = co_await pool->acquire();
  if (!pc) co_return R(std::unexpected(std::move(pc.error())));
  PooledConnection conn = std::move(*pc);
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  InterruptOnCancel guard(cs.slot(), conn->interrupt_handle());
  auto job = [&conn, &fn]() -> R {
    R r = fn(*conn);
    if (!r && (is_fatal_db_error(r.error()) || is_unable_to_open_db_error(r.error()))) conn.detach();
    return r;
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

// One permit of the heavy-read semaphore; "heavy_read_semaphore closed" when it was closed.
inline boost::asio::awaitable<DbResult<runtime::SemaphorePermit>> heavy_permit(
    const std::shared_ptr<runtime::Semaphore>& sem) {
  if (!sem) co_return std::unexpected(DbError::protocol("heavy_read_semaphore closed"));
  auto p = co_await sem->acquire();
  if (!p) co_return std::unexpected(DbError::protocol("heavy_read_semaphore closed"));
  co_return std::move(*p);
}

// Stores the value of `a` into *out; the error passes through.
template <class T>
boost::asio::awaitable<DbResult<void>> into(boost::asio::awaitable<DbResult<T>> a, T* out) {
  VISTREL_CO_TRY(auto r, co_await std::move(a));
  *out = std::move(r);
  co_return DbResult<void>{};
}

struct JointError {
  std::mutex mu;
  std::optional<DbError> first;
};
struct JointFailed {};  // makes the group cancel the other branches

inline boost::asio::awaitable<void> joint_branch(boost::asio::awaitable<DbResult<void>> a,
                                                 std::shared_ptr<JointError> err) {
  auto r = co_await std::move(a);
  if (!r) {
    {
      std::lock_guard lk(err->mu);
      if (!err->first) err->first = std::move(r.error());
    }
    throw JointFailed{};
  }
}

// Runs the branches concurrently; the first error cancels the rest and is the result. A
// cancellation of the caller reaches every branch (and their statements).
inline boost::asio::awaitable<DbResult<void>> join_all(std::vector<boost::asio::awaitable<DbResult<void>>> branches) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto err = std::make_shared<JointError>();
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (auto& b : branches) ops.push_back(asio::co_spawn(ex, joint_branch(std::move(b), err), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  auto [order, errors] = co_await std::move(waiting);
  (void)order;
  {
    std::lock_guard lk(err->mu);
    if (err->first) co_return std::unexpected(std::move(*err->first));
  }
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);  // the caller's own cancellation, or a fault
  }
  co_return DbResult<void>{};
}

}  // namespace vistrel::db::detail
