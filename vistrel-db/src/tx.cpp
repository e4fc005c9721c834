#include "vistrel/db/tx.hpp"

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::db {

namespace {
constexpr std::string_view kTarget = "vistrel_db::db";
constexpr int kAttempts = 3;

// Owns what a dropped transaction held until its ROLLBACK ran.
boost::asio::awaitable<void> rollback_dropped_tx(PooledConnection conn, std::shared_ptr<runtime::Semaphore> lock,
                                                 runtime::SemaphorePermit permit) {
  auto job = [&conn] {
    if (auto r = conn->execute_batch("ROLLBACK"); r) {
      log::debug(kTarget, "ImmediateTx rollback succeeded, connection returned to pool");
    } else {
      log::warn(kTarget, "ImmediateTx rollback failed ({}), detaching connection", r.error());
      conn.detach();
    }
  };
  co_await runtime::spawn_blocking(std::move(job));
  permit.release();
  conn.release();
  (void)lock;
}
}  // namespace

DbError connection_taken_error() { return DbError::protocol("BUG: inner connection already taken!"); }

ImmediateTx::ImmediateTx(PooledConnection conn, std::shared_ptr<runtime::Semaphore> lock,
                         runtime::SemaphorePermit permit)
    : conn_(std::move(conn)),
      lock_(std::move(lock)),
      permit_(std::move(permit)),
      runtime_(runtime::Handle::current()) {}

ImmediateTx::~ImmediateTx() { abandon(); }

void ImmediateTx::abandon() {
  if (committed_ || !conn_) return;  // members release the permit and return any connection
  log::warn(kTarget, "ImmediateTx dropped without commit — rolling back");
  if (runtime_ && *runtime_) {
    runtime::spawn(*runtime_, "rollback_dropped_tx",
                   rollback_dropped_tx(std::move(conn_), std::move(lock_), std::move(permit_)))
        .detach();
    return;
  }
  // No runtime to hand the rollback to: do it here.
  if (auto r = conn_->execute_batch("ROLLBACK"); r) {
    log::debug(kTarget, "ImmediateTx rollback succeeded, connection returned to pool");
  } else {
    log::warn(kTarget, "ImmediateTx rollback failed ({}), detaching connection", r.error());
    conn_.detach();
  }
  permit_.release();
  conn_.release();
}

DbResult<PooledConnection> ImmediateTx::take_connection() {
  if (!conn_) return std::unexpected(connection_taken_error());
  committed_ = true;  // the caller owns the transaction now; nothing is rolled back here
  return std::move(conn_);
}

boost::asio::awaitable<DbResult<ImmediateTx>> ImmediateTx::begin(std::shared_ptr<ConnectionPool> write_pool,
                                                                 std::shared_ptr<runtime::Semaphore> write_lock,
                                                                 TxSettings settings) {
  auto permit = co_await write_lock->acquire_for(settings.lock_wait);
  if (!permit) {
    if (permit.error().kind == runtime::ErrorKind::timed_out) co_return std::unexpected(DbError::pool_timed_out());
    co_return std::unexpected(DbError::pool_closed());
  }

  std::optional<DbError> remembered;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto pc = co_await write_pool->acquire_for(settings.acquire_wait);
    if (!pc) {
      auto& e = pc.error();
      if (e.kind == DbErrorKind::pool_timed_out) co_return std::unexpected(std::move(e));
      if (attempt < kAttempts && (is_fatal_db_error(e) || is_unable_to_open_db_error(e))) {
        log::warn(kTarget, "write pool acquire connection error (attempt {}/{}), retrying: {}", attempt, kAttempts, e);
        remembered = std::move(e);
        co_await runtime::sleep_for(std::chrono::milliseconds(50 * attempt));
        continue;
      }
      co_return std::unexpected(std::move(e));
    }

    PooledConnection conn = std::move(*pc);
    auto begin_job = [&conn] { return conn->execute_batch("BEGIN IMMEDIATE"); };
    auto begun = co_await runtime::spawn_blocking(std::move(begin_job));
    if (begun) co_return ImmediateTx(std::move(conn), std::move(write_lock), std::move(*permit));
    DbError e = std::move(begun.error());

    if (is_nested_transaction_error(e)) {
      log::warn(kTarget, "BEGIN IMMEDIATE hit stuck transaction (attempt {}/{}), rolling back", attempt, kAttempts);
      auto rollback_job = [&conn] {
        if (auto r = conn->execute_batch("ROLLBACK"); r) {
          log::debug(kTarget, "stuck transaction rolled back, connection recovered");
        } else {
          log::warn(kTarget, "ROLLBACK failed ({}), detaching connection as last resort", r.error());
          conn.detach();
        }
      };
      co_await runtime::spawn_blocking(std::move(rollback_job));
      conn.release();
      remembered = std::move(e);
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (attempt < kAttempts && is_busy_or_locked_error(e)) {
      log::warn(kTarget, "BEGIN IMMEDIATE busy (attempt {}/{}), retrying...", attempt, kAttempts);
      conn.release();
      remembered = std::move(e);
      co_await runtime::sleep_for(std::chrono::milliseconds(50 * attempt));
      continue;
    }
    if (is_fatal_db_error(e) || is_unable_to_open_db_error(e)) {
      log::warn(kTarget, "BEGIN IMMEDIATE connection error (attempt {}/{}), detaching connection: {}", attempt,
                kAttempts, e);
      conn.detach();
      conn.release();
      if (attempt < kAttempts) {
        remembered = std::move(e);
        co_await runtime::sleep_for(std::chrono::milliseconds(50 * attempt));
        continue;
      }
      co_return std::unexpected(std::move(e));
    }
    conn.release();
    co_return std::unexpected(std::move(e));
  }
  if (remembered) co_return std::unexpected(std::move(*remembered));
  co_return std::unexpected(DbError::pool_timed_out());
}

boost::asio::awaitable<DbResult<void>> ImmediateTx::commit() && {
  if (!conn_) {
    committed_ = true;
    permit_.release();
    co_return DbResult<void>{};
  }
  auto job = [this] { return conn_->execute_batch("COMMIT"); };
  auto r = co_await runtime::spawn_blocking(std::move(job));
  if (!r) {
    abandon();
    co_return std::unexpected(std::move(r.error()));
  }
  committed_ = true;
  conn_.release();
  permit_.release();
  co_return DbResult<void>{};
}

}  // namespace vistrel::db
