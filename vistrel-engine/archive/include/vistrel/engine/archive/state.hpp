#pragma once
// The cloud archive of this process (in memory only): its settings, the archive's own sync
// manager, counters and progress, and the background task that uploads everything older than
// the retention horizon every five minutes (or at once on request) and then frees the local
// copies.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/rw_lock.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/sync/manager.hpp"

namespace vistrel::engine {

namespace archive {

using db::UtcTime;

// The watermark of an archive that never uploaded anything.
inline constexpr UtcTime kNeverArchived = UtcTime::min();
inline constexpr std::uint32_t kDefaultRetentionDays = 7;

struct ArchiveState {
  std::string machine_id;
  std::optional<std::string> last_error;
  std::uint32_t retention_days = kDefaultRetentionDays;
  bool enabled = true;
  std::shared_ptr<sync::SyncManager> sync_manager;
  runtime::JoinHandle<void> task;
  std::shared_ptr<runtime::Notify> trigger;
  std::uint64_t storage_used = 0;
  std::uint64_t storage_limit = 0;
  std::uint64_t chunks_uploaded = 0;
  std::uint64_t media_files_uploaded = 0;
  std::uint64_t media_files_pending = 0;
  UtcTime watermark = kNeverArchived;  // everything before it is uploaded as metadata
  std::optional<UtcTime> last_cleanup;
  bool is_uploading = false;
};

struct ArchiveTiming {
  runtime::Duration first_wait = std::chrono::seconds(10);
  runtime::Duration period = std::chrono::seconds(300);
  runtime::Duration pause = std::chrono::milliseconds(500);  // between clean-up windows
};

}  // namespace archive

// The optional state behind an async reader-writer lock, held only for short reads and
// updates (init holds it from its check to its store, so two inits cannot both start a task).
class ArchiveStateSlot {
 public:
  using Lock = runtime::RwLock<std::optional<archive::ArchiveState>>;

  explicit ArchiveStateSlot(std::filesystem::path data_dir, archive::ArchiveTiming timing = {})
      : data_dir_(std::move(data_dir)), timing_(timing) {}

  Lock& lock() { return lock_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const archive::ArchiveTiming& timing() const { return timing_; }
  // Set while a vault lock or the shutdown holds the task (under the write lock): configure and
  // init store their settings but start no task.
  bool& halted() { return halted_; }

 private:
  Lock lock_;
  std::filesystem::path data_dir_;
  archive::ArchiveTiming timing_;
  bool halted_ = false;
};

namespace archive {

// Starts the task on the current runtime; it ends only when aborted through its handle.
runtime::JoinHandle<void> spawn_archive_task(std::shared_ptr<db::DatabaseManager> db,
                                             std::shared_ptr<sync::SyncManager> manager, std::string machine_id,
                                             std::shared_ptr<ArchiveStateSlot> slot,
                                             std::shared_ptr<runtime::Notify> trigger);

// One archive pass: the media and metadata uploads of everything before the cut-off, then the
// local clean-up. Does nothing while the archive is absent or disabled.
boost::asio::awaitable<void> archive_pass(std::shared_ptr<db::DatabaseManager> db,
                                          std::shared_ptr<sync::SyncManager> manager, std::string machine_id,
                                          std::shared_ptr<ArchiveStateSlot> slot);

// Now minus the days, and at least 10 minutes back (rows commit seconds after their
// timestamps); the epoch when that lies before it.
UtcTime archive_cutoff(UtcTime now, std::uint32_t retention_days);

// Aborts the running task and waits for it to end, keeping the state; no task starts until
// resume_archive_task.
boost::asio::awaitable<void> halt_archive_task(std::shared_ptr<ArchiveStateSlot> slot);
// Starts the task again when the state is enabled, and lets the routes start tasks again.
boost::asio::awaitable<void> resume_archive_task(std::shared_ptr<db::DatabaseManager> db,
                                                 std::shared_ptr<ArchiveStateSlot> slot);

}  // namespace archive
}  // namespace vistrel::engine
