#pragma once
// The meeting reads' guarded form: one try on a read-pool connection (detached when the job broke
// it), retried by read_meeting_with_retry under the operation's name.
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/runtime/task.hpp"

#include "query_exec.hpp"

namespace vistrel::db::detail {

template <class T>
using ReadJob = std::function<DbResult<T>(Connection&)>;

template <class T>
boost::asio::awaitable<ReadAttempt<T>> read_attempt(std::shared_ptr<ConnectionPool> pool, ReadJob<T> job) {
  ReadAttempt<T> out;
  if (!pool) {
    out.result = std::unexpected(DbError::pool_closed());
    co_return out;
  }
  auto pc = co_await pool->acquire();
  if (!pc) {
    out.result = std::unexpected(std::move(pc.error()));
    co_return out;
  }
  out.acquired = true;
  PooledConnection conn = std::move(*pc);
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  InterruptOnCancel guard(cs.slot(), conn->interrupt_handle());
  auto run = [&conn, &job]() -> DbResult<T> {
    auto r = job(*conn);
    // A broken connection is closed instead of going back to the pool.
    if (!r && (is_fatal_db_error(r.error()) || is_unable_to_open_db_error(r.error()))) conn.detach();
    return r;
  };
  out.result = co_await runtime::spawn_blocking(std::move(run));
  co_return out;
}

template <class T>
boost::asio::awaitable<DbResult<T>> guarded_read(std::shared_ptr<ConnectionPool> pool, std::string_view name,
                                                 ReadJob<T> job) {
  std::function<boost::asio::awaitable<ReadAttempt<T>>(int)> attempt = [pool, job](int) {
    return read_attempt<T>(pool, job);
  };
  co_return co_await read_meeting_with_retry<T>(name, std::move(attempt));
}

}  // namespace vistrel::db::detail
