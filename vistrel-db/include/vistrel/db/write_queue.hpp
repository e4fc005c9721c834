#pragma once
// The single-writer write queue: producers submit WriteOps; one drain task applies them in
// batches of up to 500, each batch in one BEGIN IMMEDIATE transaction under the write lock.
// A failing op leaves nothing behind: a batch runs without savepoints first, and when an op
// fails it is rolled back and run again with each op inside its own SAVEPOINT.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/migrate.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/db/write_queue_settings.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/oneshot.hpp"
#include "vistrel/runtime/semaphore.hpp"

namespace vistrel::db {

// WriteOp, WriteReply and execute_write_op live in write_ops.hpp.

// ---- the queue ----

inline constexpr std::size_t kWriteQueueCapacity = 4096;
inline constexpr std::size_t kWriteBatchMax = 500;

struct PendingWrite {
  WriteOp op;
  runtime::oneshot::Sender<DbResult<WriteReply>> reply;
};
using WriteQueueSender = runtime::mpsc::Sender<PendingWrite>;
using WriteQueueReceiver = runtime::mpsc::Receiver<PendingWrite>;

// Sends `op` (waiting for room while the queue is full) and waits for its reply. A closed
// queue, or a reply dropped unanswered, gives pool_closed.
boost::asio::awaitable<DbResult<WriteReply>> write_queue_submit(WriteQueueSender queue, WriteOp op);
// The same on a shared sending half (what DatabaseManager::submit uses).
boost::asio::awaitable<DbResult<WriteReply>> write_queue_submit(std::shared_ptr<WriteQueueSender> queue, WriteOp op);

// Sleep/wake hooks of the process: a paused queue holds the batch it received for at most
// the pause time-out. A resume given while nothing is held is kept for the next pause.
void write_queue_pause();
void write_queue_resume();
bool write_queue_paused();

// The drain task: runs until the queue is closed and drained.
boost::asio::awaitable<void> write_queue_drain_loop(WriteQueueReceiver queue,
                                                    std::shared_ptr<ConnectionPool> write_pool,
                                                    std::shared_ptr<runtime::Semaphore> write_lock, std::string db_path,
                                                    WriteQueueSettings settings);

// Creates a fresh database file at `db_path` when it vanished (its folder is recreated only
// while the folder above it exists) and migrates it. True when a file was made (or at once
// for an in-memory path). Blocking.
bool recreate_db_file(const std::string& db_path, const std::vector<Migration>& migrations);

// Creates the database file with mode 0600 (or tightens an existing one), then sets
// auto_vacuum INCREMENTAL (effective only before the first table) and WAL mode, through the
// SQLite VFS `vfs` (empty: the default). Blocking.
DbResult<void> bootstrap_db_file(const std::string& db_path, const std::string& vfs = {});

}  // namespace vistrel::db
