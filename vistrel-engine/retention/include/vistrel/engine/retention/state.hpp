#pragma once
// The retention settings and figures of this process (in memory only) and the background task
// that runs a pass every five minutes or at once when triggered.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/engine/retention/pass.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine {

namespace retention {

struct RetentionState {
  bool enabled = true;
  std::uint32_t retention_days = 14;
  RetentionMode mode = RetentionMode::Media;
  std::optional<UtcTime> last_cleanup;
  std::optional<std::string> last_error;
  std::uint64_t total_deleted = 0;
  runtime::JoinHandle<void> task;
  std::shared_ptr<runtime::Notify> trigger;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
};

struct TaskTiming {
  runtime::Duration first_wait = std::chrono::seconds(30);
  runtime::Duration period = std::chrono::seconds(300);
  runtime::Duration pause = std::chrono::milliseconds(500);
};

}  // namespace retention

// The optional state behind one lock. The lock is held only briefly and never across an await.
class RetentionStateSlot {
 public:
  explicit RetentionStateSlot(std::filesystem::path data_dir, retention::TaskTiming timing = {})
      : data_dir_(std::move(data_dir)), timing_(timing) {}

  std::mutex& mutex() const { return mutex_; }
  std::optional<retention::RetentionState>& state() { return state_; }  // under mutex()
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const retention::TaskTiming& timing() const { return timing_; }
  // Set while a vault lock or the shutdown holds the task (under mutex()): configure still
  // stores settings but starts no task.
  bool& halted() { return halted_; }

 private:
  mutable std::mutex mutex_;
  std::optional<retention::RetentionState> state_;
  bool halted_ = false;
  std::filesystem::path data_dir_;
  retention::TaskTiming timing_;
};

namespace retention {

// Starts the task on the current runtime. It ends only when aborted through its handle.
runtime::JoinHandle<void> spawn_retention_task(std::shared_ptr<db::DatabaseManager> db,
                                               std::shared_ptr<RetentionStateSlot> slot,
                                               std::shared_ptr<runtime::Notify> trigger,
                                               std::shared_ptr<std::atomic<std::uint64_t>> generation);

// Aborts the running task and waits for it to end, keeping the state (settings, figures,
// trigger, generation); no task starts until resume_retention_task. A pass in progress is
// abandoned at its next await, its open window rolled back.
boost::asio::awaitable<void> halt_retention_task(std::shared_ptr<RetentionStateSlot> slot);
// Starts the task again when the state is enabled, and lets configure start tasks again.
boost::asio::awaitable<void> resume_retention_task(std::shared_ptr<db::DatabaseManager> db,
                                                   std::shared_ptr<RetentionStateSlot> slot);

}  // namespace retention
}  // namespace vistrel::engine
