#include "vistrel/db/write_queue.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::db {

namespace {
constexpr std::string_view kTarget = "vistrel_db::write_queue";
constexpr int kAttempts = 3;
constexpr std::size_t kReplyTasks = 4;
constexpr std::size_t kRepliesPerTask = 64;
// Batches the writer runs back to back in one blocking job while more writes are queued and no
// one else waits for the write lock.
constexpr std::size_t kChainMax = 16;

std::atomic<bool> g_paused{false};
runtime::Notify& resume_signal() {
  static runtime::Notify n;
  return n;
}

void fail_batch(std::vector<PendingWrite>& batch, const DbError& e) {
  std::string text = e.to_string();
  for (auto& p : batch) (void)p.reply.send(std::unexpected(DbError::protocol(text)));
  batch.clear();
  log::error(kTarget, "write_queue: batch failed: {}", text);
}

// A writer's page cache keeps every page its batches wrote (new leaves of the frames, the elements
// and their full-text indexes, a few hundred KB a captured frame) up to the connection's
// cache_size, and the writer rarely reads them again: past this size a committed connection lets
// its unused pages go, so a recording's memory stops growing with what it wrote. Kept small: at
// 8 MB the cache filled and emptied every few minutes of capture, a sawtooth of that height in
// the process's memory (and pages scattered through the heap between the fills).
constexpr int kWriterCacheKeepBytes = 2 << 20;

void trim_writer_cache(Connection& c) {
  int used = 0, high = 0;
  if (sqlite3_db_status(c.raw(), SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0) == SQLITE_OK &&
      used > kWriterCacheKeepBytes) {
    sqlite3_db_release_memory(c.raw());
  }
}

bool needs_recovery(const DbError& e) { return is_fatal_db_error(e) || is_unable_to_open_db_error(e); }

struct BatchOutcome {
  PooledConnection conn;
  std::vector<DbResult<WriteReply>> outcomes;
  bool healthy = true;  // committed, and the connection is fit for the next batch
};

// Runs the batch one op at a time, each inside its own savepoint, so that a failing op leaves
// nothing behind while the rest of the batch commits.
void run_ops_isolated(Connection& c, const std::vector<PendingWrite>& batch, BatchOutcome& out, bool& fatal) {
  for (const auto& p : batch) {
    if (fatal) {
      out.outcomes.emplace_back(std::unexpected(DbError::worker_crashed()));
      continue;
    }
    DbResult<WriteReply> r = [&]() -> DbResult<WriteReply> {
      VISTREL_TRY_VOID(c.execute("SAVEPOINT op"));
      return execute_write_op(c, p.op);
    }();
    if (r) {
      if (auto rel = c.execute("RELEASE op"); !rel) r = std::unexpected(std::move(rel.error()));
    }
    if (!r) {
      if (is_fatal_db_error(r.error())) {
        log::warn(kTarget, "write_queue: fatal connection error during batch: {}", r.error());
        fatal = true;
      } else {
        log::debug(kTarget, "write_queue: per-row error (continuing batch): {}", r.error());
        // Undo what the failed op wrote; the rest of the batch stays.
        auto undo = c.execute("ROLLBACK TO op");
        if (undo) undo = c.execute("RELEASE op");
        if (!undo) {
          log::warn(kTarget, "write_queue: fatal connection error during batch: {}", undo.error());
          fatal = true;
        }
      }
    }
    out.outcomes.push_back(std::move(r));
  }
}

// The common case: every op succeeds, so the ops run back to back in the open transaction
// with no savepoint (a savepoint also slows the full-text tables' inserts down). False when an
// op failed without harming the connection: the transaction has been rolled back and begun
// again, and the batch must run again op by op. A fatal error ends the batch as in the isolated
// run (the ops before it did not fail, so they all report worker-crashed). `in_tx` drops when
// the transaction could not be begun again.
bool run_ops_together(Connection& c, const std::vector<PendingWrite>& batch, BatchOutcome& out, bool& fatal,
                      bool& in_tx) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto r = execute_write_op(c, batch[i].op);
    if (r) {
      out.outcomes.push_back(std::move(r));
      continue;
    }
    if (!is_fatal_db_error(r.error())) {
      auto undo = c.execute_batch("ROLLBACK");
      if (undo) {
        in_tx = false;
        undo = c.execute_batch("BEGIN IMMEDIATE");
        if (undo) in_tx = true;
      }
      if (undo) {
        log::debug(kTarget, "write_queue: op {} of {} failed, running the batch again op by op", i + 1, batch.size());
        out.outcomes.clear();
        return false;
      }
      log::warn(kTarget, "write_queue: fatal connection error during batch: {}", undo.error());
    } else {
      log::warn(kTarget, "write_queue: fatal connection error during batch: {}", r.error());
    }
    fatal = true;
    out.outcomes.push_back(std::move(r));
    while (out.outcomes.size() < batch.size()) out.outcomes.emplace_back(std::unexpected(DbError::worker_crashed()));
    return true;
  }
  return true;
}

// Runs the batch's operations inside the open transaction, then commits or rolls back.
BatchOutcome run_batch(PooledConnection conn, const std::vector<PendingWrite>& batch) {
  BatchOutcome out;
  out.outcomes.reserve(batch.size());
  Connection& c = *conn;
  bool fatal = false;
  bool in_tx = true;
  if (batch.size() < 2 || !run_ops_together(c, batch, out, fatal, in_tx)) run_ops_isolated(c, batch, out, fatal);
  if (fatal) {
    // After a failed BEGIN there is nothing left to roll back.
    if (in_tx) {
      if (auto rb = c.execute_batch("ROLLBACK"); !rb) {
        log::warn(kTarget, "write_queue: ROLLBACK failed: {}, detaching connection", rb.error());
        conn.detach();
      }
    }
    for (auto& o : out.outcomes) {
      if (o) o = std::unexpected(DbError::worker_crashed());
    }
    out.healthy = false;
  } else if (auto cm = c.execute_batch("COMMIT"); !cm) {
    log::warn(kTarget, "write_queue: COMMIT failed: {}", cm.error());
    log::warn(kTarget, "write_queue: detaching connection due to commit failure");
    conn.detach();
    for (auto& o : out.outcomes) o = std::unexpected(DbError::worker_crashed());
    out.healthy = false;
  } else {
    trim_writer_cache(c);
  }
  out.conn = std::move(conn);
  return out;
}

// Answers a finished batch, in request order. Runs beside the writer, so that resuming the
// submitters overlaps with the next batch.
boost::asio::awaitable<void> send_replies(std::vector<PendingWrite> batch, std::vector<DbResult<WriteReply>> outcomes) {
  // A new task starts inline on the spawning thread; yield first so that the writer goes on
  // with the next batch while another worker answers this one.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  for (std::size_t i = 0; i < batch.size(); ++i) (void)batch[i].reply.send(std::move(outcomes[i]));
  co_return;
}

// A large batch is answered by a few tasks side by side: each reply wakes its submitter.
void spawn_replies(const boost::asio::any_io_executor& ex, std::vector<PendingWrite>& batch,
                   std::vector<DbResult<WriteReply>>& outcomes, std::vector<runtime::JoinHandle<void>>& replies) {
  const std::size_t parts = std::clamp<std::size_t>(batch.size() / kRepliesPerTask, 1, kReplyTasks);
  const std::size_t per = (batch.size() + parts - 1) / parts;
  for (std::size_t from = 0; from < batch.size(); from += per) {
    const std::size_t to = std::min(batch.size(), from + per);
    std::vector<PendingWrite> answered(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                                       std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(to)));
    std::vector<DbResult<WriteReply>> part(
        std::make_move_iterator(outcomes.begin() + static_cast<std::ptrdiff_t>(from)),
        std::make_move_iterator(outcomes.begin() + static_cast<std::ptrdiff_t>(to)));
    replies.push_back(runtime::spawn(ex, "write_queue_replies", send_replies(std::move(answered), std::move(part))));
  }
  batch.clear();
  outcomes.clear();
}

boost::asio::awaitable<bool> recover(const std::string& path, const DbError& e, const WriteQueueSettings& s) {
  if (!is_unable_to_open_db_error(e)) co_return false;
  auto job = [&path, &s] { return recreate_db_file(path, s.migrations ? *s.migrations : embedded_migrations()); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

// Runs `batch`, then, in the same blocking job, the batches queued behind it. On return `batch`
// is empty, or holds writes taken from the queue whose BEGIN failed: the caller runs them next.
boost::asio::awaitable<void> process_batch(std::vector<PendingWrite>& batch, WriteQueueReceiver& queue,
                                           ConnectionPool& pool, runtime::Semaphore& lock, const std::string& path,
                                           const WriteQueueSettings& s,
                                           std::vector<runtime::JoinHandle<void>>& replies) {
  auto permit = co_await lock.acquire_for(s.lock_wait);
  if (!permit) {
    if (permit.error().kind == runtime::ErrorKind::timed_out) {
      log::warn(kTarget, "write_queue: semaphore acquisition timed out for batch");
      fail_batch(batch, DbError::pool_timed_out());
    } else {
      fail_batch(batch, DbError::pool_closed());
    }
    co_return;
  }

  std::optional<DbError> remembered;
  // The batch runs in the same blocking job as its BEGIN, so that a batch costs one hop to the
  // blocking pool; a BEGIN that fails comes back here to be retried.
  BatchOutcome done;
  bool ran = false;
  bool chain_stopped_at_begin = false;
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::size_t answered_before = replies.size();
  for (int attempt = 1; attempt <= kAttempts && !ran; ++attempt) {
    auto pc = co_await pool.acquire_for(s.acquire_wait);
    if (!pc) {
      auto& e = pc.error();
      if (e.kind != DbErrorKind::pool_timed_out && needs_recovery(e) && attempt < kAttempts) {
        bool recovered = co_await recover(path, e, s);
        log::warn(kTarget, "write_queue: acquire connection error (attempt {}/{}), db_recovered={}, retrying: {}",
                  attempt, kAttempts, recovered, e);
        remembered = std::move(e);
        co_await runtime::sleep_for(std::chrono::milliseconds(50 * attempt));
        continue;
      }
      fail_batch(batch, e);
      co_return;
    }
    PooledConnection failed = std::move(*pc);
    std::optional<DbError> begin_error;
    auto job = [&] {
      if (auto begun = failed->execute_batch("BEGIN IMMEDIATE"); !begun) {
        begin_error = std::move(begun.error());
        return;
      }
      done = run_batch(std::move(failed), batch);
      // Going back to the runtime between batches would wait behind the submitters' wake-ups.
      for (std::size_t chained = 0; chained < kChainMax && done.healthy; ++chained) {
        if (g_paused.load(std::memory_order_acquire) || lock.queued() > 0) break;
        std::vector<PendingWrite> next;
        next.reserve(kWriteBatchMax);
        if (queue.try_recv_many(next, kWriteBatchMax) == 0) break;
        spawn_replies(ex, batch, done.outcomes, replies);
        batch = std::move(next);
        log::debug(kTarget, "write_queue: draining batch of {} writes", batch.size());
        PooledConnection conn = std::move(done.conn);
        if (auto begun = conn->execute_batch("BEGIN IMMEDIATE"); !begun) {
          log::debug(kTarget, "write_queue: BEGIN IMMEDIATE failed for a queued batch: {}", begun.error());
          done.conn = std::move(conn);
          chain_stopped_at_begin = true;
          return;
        }
        done = run_batch(std::move(conn), batch);
      }
    };
    co_await runtime::spawn_blocking(std::move(job));
    if (!begin_error) {
      ran = true;
      break;
    }
    DbError e = std::move(*begin_error);
    if (is_nested_transaction_error(e)) {
      log::warn(kTarget, "write_queue: BEGIN IMMEDIATE hit stuck transaction (attempt {}/{}), rolling back", attempt,
                kAttempts);
      auto rollback_job = [&failed] {
        if (auto r = failed->execute_batch("ROLLBACK"); r) {
          log::debug(kTarget, "write_queue: stuck transaction rolled back, connection recovered");
        } else {
          log::warn(kTarget, "write_queue: ROLLBACK failed ({}), detaching connection as last resort", r.error());
          failed.detach();
        }
      };
      co_await runtime::spawn_blocking(std::move(rollback_job));
      failed.release();
      remembered = std::move(e);
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (attempt < kAttempts && is_busy_or_locked_error(e)) {
      log::warn(kTarget, "write_queue: BEGIN IMMEDIATE busy (attempt {}/{}), retrying...", attempt, kAttempts);
      failed.release();
      remembered = std::move(e);
      co_await runtime::sleep_for(std::chrono::milliseconds(50 * attempt));
      continue;
    }
    if (needs_recovery(e)) {
      failed.detach();
      failed.release();
      bool recovered = co_await recover(path, e, s);
      log::warn(
          kTarget,
          "write_queue: BEGIN IMMEDIATE connection error (attempt {}/{}), db_recovered={}, detaching connection: {}",
          attempt, kAttempts, recovered, e);
      if (attempt < kAttempts) {
        remembered = std::move(e);
        co_await runtime::sleep_for(std::chrono::milliseconds(50 * attempt));
        continue;
      }
      fail_batch(batch, e);
      co_return;
    }
    log::warn(kTarget, "write_queue: BEGIN IMMEDIATE failed: {}", e);
    failed.release();
    fail_batch(batch, e);
    co_return;
  }
  if (!ran) {
    DbError e = remembered ? std::move(*remembered) : DbError::pool_timed_out();
    log::warn(kTarget, "write_queue: BEGIN IMMEDIATE exhausted retries: {}", e);
    fail_batch(batch, e);
    co_return;
  }

  done.conn.release();
  permit->release();
  if (chain_stopped_at_begin) co_return;
  // The batches answered before this call have had a whole batch's time; wait for them.
  for (std::size_t i = 0; i < answered_before; ++i) (void)co_await replies[i].join();
  replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(answered_before));
  spawn_replies(ex, batch, done.outcomes, replies);
}

}  // namespace

// write_op_tag and execute_write_op are in write_ops.cpp.

boost::asio::awaitable<DbResult<WriteReply>> write_queue_submit(WriteQueueSender queue, WriteOp op) {
  auto [tx, rx] = runtime::oneshot::channel<DbResult<WriteReply>>();
  {
    // The sender copy lives only for the send, so closing the queue is not held up by
    // submitters waiting for their replies.
    WriteQueueSender q = std::move(queue);
    PendingWrite pending{std::move(op), std::move(tx)};
    auto send = q.send(std::move(pending));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(DbError::pool_closed());
  }
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(DbError::pool_closed());
  co_return std::move(*reply);
}

boost::asio::awaitable<DbResult<WriteReply>> write_queue_submit(std::shared_ptr<WriteQueueSender> queue, WriteOp op) {
  if (!queue) co_return std::unexpected(DbError::pool_closed());
  auto [tx, rx] = runtime::oneshot::channel<DbResult<WriteReply>>();
  {
    std::shared_ptr<WriteQueueSender> q = std::move(queue);
    PendingWrite pending{std::move(op), std::move(tx)};
    auto send = q->send(std::move(pending));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(DbError::pool_closed());
  }
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(DbError::pool_closed());
  co_return std::move(*reply);
}

void write_queue_pause() {
  g_paused.store(true, std::memory_order_release);
  log::info(kTarget, "write_queue: pause requested (sleep)");
}

void write_queue_resume() {
  g_paused.store(false, std::memory_order_release);
  resume_signal().notify_one();
  log::info(kTarget, "write_queue: resume requested (wake)");
}

bool write_queue_paused() { return g_paused.load(std::memory_order_acquire); }

boost::asio::awaitable<void> write_queue_drain_loop(WriteQueueReceiver queue,
                                                    std::shared_ptr<ConnectionPool> write_pool,
                                                    std::shared_ptr<runtime::Semaphore> write_lock, std::string db_path,
                                                    WriteQueueSettings settings) {
  std::vector<PendingWrite> batch;
  batch.reserve(kWriteBatchMax);
  std::vector<runtime::JoinHandle<void>> replies;
  for (;;) {
    if (!batch.empty()) {
      // Taken while chaining, announced, but not begun.
      co_await process_batch(batch, queue, *write_pool, *write_lock, db_path, settings, replies);
      continue;
    }
    std::size_t n = co_await queue.recv_many(batch, kWriteBatchMax);
    if (n == 0) break;
    if (g_paused.load(std::memory_order_acquire)) {
      log::info(kTarget, "write_queue: paused for sleep, holding {} writes", batch.size());
      bool woke = co_await resume_signal().notified_for(settings.pause_timeout);
      if (woke) {
        log::info(kTarget, "write_queue: resumed after sleep, {} pending", batch.size());
      } else {
        log::warn(kTarget, "write_queue: pause timed out after 120s, auto-resuming");
        g_paused.store(false, std::memory_order_release);
      }
    }
    log::debug(kTarget, "write_queue: draining batch of {} writes", batch.size());
    co_await process_batch(batch, queue, *write_pool, *write_lock, db_path, settings, replies);
  }
  for (auto& h : replies) (void)co_await h.join();
  queue.close();
  log::debug(kTarget, "write_queue: drain loop exited");
}

DbResult<void> bootstrap_db_file(const std::string& db_path, const std::string& vfs) {
  if (db_path.find(":memory:") == std::string::npos) {
    // The file holds the secrets table: owner-only from its first byte on. SQLite gives the
    // -wal and -shm files the mode of the database file.
    int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      int err = errno;
      return std::unexpected(DbError::io(err, std::strerror(err), db_path));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
  }
  OpenOptions o;
  o.create = true;
  o.vfs = vfs;
  VISTREL_TRY(auto c, Connection::open(db_path, o));
  if (auto r = c.execute_batch("PRAGMA auto_vacuum = INCREMENTAL"); !r) return r;
  if (auto r = c.execute_batch("PRAGMA journal_mode=WAL"); !r) return r;
  return c.close();
}

bool recreate_db_file(const std::string& db_path, const std::vector<Migration>& migrations) {
  if (db_path.find(":memory:") != std::string::npos) return true;
  ensure_db_parent_dir(db_path, false);
  auto parent = std::filesystem::path(db_path).parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) return false;
  auto made = bootstrap_db_file(db_path);
  if (!made) {
    log::warn(kTarget, "db: failed to recreate database file {}: {}", db_path, made.error());
    return false;
  }
  log::warn(kTarget, "db: recreated empty database file {}", db_path);
  log::error(kTarget, "db: the database file {} had vanished; writes continue in a new empty database", db_path);
  // Without the schema every later write would fail with "no such table".
  OpenOptions o;
  o.pragmas = ConnectionPragmas{};
  auto c = Connection::open(db_path, o);
  if (!c) {
    log::error(kTarget, "db: could not open recreated database {}: {}", db_path, c.error());
    return true;
  }
  if (auto r = run_migrations(*c, migrations); !r) {
    log::error(kTarget, "db: could not migrate recreated database {}: {}", db_path, r.error());
  }
  return true;
}

}  // namespace vistrel::db
