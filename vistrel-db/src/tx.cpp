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
  conn = co_await runtime::spawn_blocking([c = std::move(conn)]() mutable {
    if (auto r = c->execute_batch("ROLLBACK"); r) {
      log::debug(kTarget, "ImmediateTx rollback succeeded, connection returned to pool");
    } else {
      log::warn(kTarget, "ImmediateTx rollback failed ({}), detaching connection", r.error());
      c.detach();
    }
    return std::move(c);
  });
  permit.release();
  conn.release();
  (void)lock;
}
}  // namespace

DbError connection_taken_error() { return DbError::protocol("BUG: inner connection already taken!"); }

ImmediateTx::ImmediateTx(PooledConnection conn, std::shared_ptr<runtime::Semaphore> lock,
                         runtime::SemaphorePermit permit)
    : conn_(std::move(conn)), lock_(std::move(lock)), permit_(std::move(permit)), runtime_(runtime::Handle::current()) {}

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

    auto out = co_await runtime::spawn_blocking([c = std::move(*pc)]() mutable {
      auto r = c->execute_batch("BEGIN IMMEDIATE");
      return std::pair<PooledConnection, DbResult<void>>(std::move(c), std::move(r));
    });
    PooledConnection conn = std::move(out.first);
    if (out.second) co_return ImmediateTx(std::move(conn), std::move(write_lock), std::move(*permit));
    DbError e = std::move(out.second.error());

    if (is_nested_transaction_error(e)) {
      log::warn(kTarget, "BEGIN IMMEDIATE hit stuck transaction (attempt {}/{}), rolling back", attempt, kAttempts);
      conn = co_await runtime::spawn_blocking([c = std::move(conn)]() mutable {
        if (auto r = c->execute_batch("ROLLBACK"); r) {
          log::debug(kTarget, "stuck transaction rolled back, connection recovered");
        } else {
          log::warn(kTarget, "ROLLBACK failed ({}), detaching connection as last resort", r.error());
          c.detach();
        }
        return std::move(c);
      });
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
  auto out = co_await runtime::spawn_blocking([c = std::move(conn_)]() mutable {
    auto r = c->execute_batch("COMMIT");
    return std::pair<PooledConnection, DbResult<void>>(std::move(c), std::move(r));
  });
  conn_ = std::move(out.first);
  if (!out.second) {
    abandon();
    co_return std::unexpected(std::move(out.second.error()));
  }
  committed_ = true;
  conn_.release();
  permit_.release();
  co_return DbResult<void>{};
}

}  // namespace vistrel::db
