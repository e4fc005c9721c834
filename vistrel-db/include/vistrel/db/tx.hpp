#pragma once
// ImmediateTx: a write transaction on a write-pool connection, opened with BEGIN IMMEDIATE
// and holding the process-wide write lock (one permit) until it is committed or dropped.
// Dropped uncommitted, it rolls back in the background before the lock is released.
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::db {

class DatabaseManager;

struct TxSettings {
  std::chrono::milliseconds lock_wait{10'000};    // wait for the write lock
  std::chrono::milliseconds acquire_wait{3'000};  // wait for a write-pool connection, per attempt
};

class ImmediateTx {
 public:
  static boost::asio::awaitable<DbResult<ImmediateTx>> begin(const DatabaseManager& db);
  static boost::asio::awaitable<DbResult<ImmediateTx>> begin(std::shared_ptr<ConnectionPool> write_pool,
                                                             std::shared_ptr<runtime::Semaphore> write_lock,
                                                             TxSettings settings = {});

  ImmediateTx(ImmediateTx&&) noexcept = default;
  ImmediateTx& operator=(ImmediateTx&&) = delete;
  ImmediateTx(const ImmediateTx&) = delete;
  ~ImmediateTx();

  // The transaction's connection; nullptr once taken.
  Connection* conn() const { return conn_ ? &*conn_ : nullptr; }
  // Takes the connection out (once); the caller then owns the transaction on it.
  DbResult<PooledConnection> take_connection();

  // Runs `fn(Connection&)` on the blocking pool with the transaction's connection; `fn`
  // returns a DbResult<T>. Fails when the connection was taken.
  template <class F>
  auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>>;

  // Runs COMMIT. On failure the transaction is released uncommitted and rolls back.
  // Call as `co_await std::move(tx).commit()`.
  boost::asio::awaitable<DbResult<void>> commit() &&;

  bool committed() const { return committed_; }

 private:
  ImmediateTx(PooledConnection conn, std::shared_ptr<runtime::Semaphore> lock, runtime::SemaphorePermit permit);
  // Rolls an uncommitted transaction back (in the background when a runtime is at hand),
  // then frees the lock and the connection.
  void abandon();

  PooledConnection conn_;
  std::shared_ptr<runtime::Semaphore> lock_;  // keeps the semaphore alive for the permit
  runtime::SemaphorePermit permit_;
  bool committed_ = false;
  std::optional<runtime::Handle> runtime_;
};

DbError connection_taken_error();

template <class F>
auto ImmediateTx::run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  if (!conn_) co_return R(std::unexpected(connection_taken_error()));
  // The blocking job is named (GCC 12 destroys temporaries of a co_await expression twice);
  // spawn_blocking waits for it even when the caller is cancelled, so references are safe.
  auto job = [this, &fn]() -> R { return fn(*conn_); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace vistrel::db
