#pragma once
// A pool of SQLite connections on one database file. Waits are coroutines on the runtime's
// FIFO semaphore (first come, first served); opening, testing and closing connections and
// every statement run on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::db {

struct PoolOptions {
  std::string path;
  OpenOptions open;  // flags, busy time-out, pragmas of every connection
  std::uint32_t max_connections = 1;
  std::uint32_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{5000};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{600};
  bool test_before_acquire = true;
  std::string name = "pool";  // for logs
};

class ConnectionPool;

// A connection taken from a pool. Letting it go returns it to the pool; detach() closes it
// instead and frees its slot, so the pool opens a fresh one when next needed.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

  void detach() { detached_ = true; }
  // Gives the connection back now (what the destructor does).
  void release();

 private:
  friend class ConnectionPool;
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> conn_;
  runtime::SemaphorePermit permit_;
  bool detached_ = false;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Opens `min_connections` connections (at least one, which proves the file can be
  // opened); fails with the open error.
  static boost::asio::awaitable<DbResult<std::shared_ptr<ConnectionPool>>> create(PoolOptions options);
  // A pool that opens nothing until resume(): every acquire fails with `reason` meanwhile.
  static std::shared_ptr<ConnectionPool> create_suspended(PoolOptions options, DbError reason);

  ~ConnectionPool();

  // Waits for a free slot (FIFO) up to the pool's acquire time-out, then hands out an idle
  // connection or opens a new one. Errors: pool_timed_out, pool_closed, the open error.
  boost::asio::awaitable<DbResult<PooledConnection>> acquire();
  boost::asio::awaitable<DbResult<PooledConnection>> acquire_for(runtime::Duration timeout);

  // Acquires a connection and runs `fn(Connection&)` on the blocking pool. A fatal or
  // unable-to-open error detaches the connection. `fn` returns a DbResult<T>.
  template <class F>
  auto with_connection(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>>;

  // Closes the idle connections and fails every later acquire with pool_closed; connections
  // in use are closed when they come back.
  void close();
  bool is_closed() const;
  // Closes the idle connections but keeps the pool open.
  void close_idle();
  // Fails every later acquire with `reason` (one already waiting fails once it gets a slot) and
  // closes the idle connections; connections in use are closed when they come back, so size()
  // reaches 0 once the last lease ends. resume() lifts it; the pool object stays the same, so
  // holders of the handle keep working afterwards.
  void suspend(DbError reason);
  void resume();
  bool is_suspended() const;

  std::size_t size() const;  // open connections, idle and in use
  std::size_t idle_count() const;
  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  explicit ConnectionPool(PoolOptions options);
  void give_back(std::unique_ptr<Connection> conn, bool detached);
  bool expired(const Connection& c, std::chrono::steady_clock::time_point now) const;

  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  PoolOptions options_;
  runtime::Semaphore slots_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // most recently returned at the back
  std::size_t open_ = 0;
  bool closed_ = false;
  std::optional<DbError> suspended_;
  std::atomic<bool> suspended_flag_{false};  // the lock-free first check of acquire
};

template <class F>
auto ConnectionPool::with_connection(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  auto pc = co_await acquire();
  if (!pc) co_return R(std::unexpected(std::move(pc.error())));
  // Named jobs, never temporaries inside co_await: GCC 12 destroys those twice.
  PooledConnection conn = std::move(*pc);
  auto job = [&conn, &fn]() -> R {
    R r = fn(*conn);
    if (!r && (is_fatal_db_error(r.error()) || is_unable_to_open_db_error(r.error()))) conn.detach();
    return r;
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace vistrel::db
