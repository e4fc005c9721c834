#pragma once
// The one in-process registry of installed pipes: the table of loaded pipe.md files, the shared
// maps of runs in progress, and the handles the other pipe components need (agent executors,
// execution store, preset breakers, hooks set at start-up). Shared by handle between the HTTP
// server, the scheduler, the run tasks and the command line. Log target vistrel_core::pipes.
//
// Lock order for code that takes more than one map: pipes, recent_run_logs, running_pids,
// current_executions. The discovery clock is never held with another; no map is held across an
// agent run.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/agents/executor.hpp"
#include "vistrel/pipes/execution_store.hpp"
#include "vistrel/pipes/permission_registry.hpp"
#include "vistrel/pipes/pipe_config.hpp"
#include "vistrel/pipes/preset_fallback.hpp"
#include "vistrel/pipes/registry_error.hpp"
#include "vistrel/pipes/run_log.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/watch.hpp"

namespace vistrel::core {
class HttpClient;
class JsonWriter;
}  // namespace vistrel::core

namespace vistrel::pipes {

// A value behind the runtime's one-permit FIFO semaphore: one holder at a time, waiters served
// in arrival order. Guards must not outlive the lock.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(runtime::SemaphorePermit permit, T* value) : permit_(std::move(permit)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    runtime::SemaphorePermit permit_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}
  AsyncLocked(const AsyncLocked&) = delete;
  AsyncLocked& operator=(const AsyncLocked&) = delete;

  boost::asio::awaitable<Guard> lock() {
    auto permit = co_await sem_.acquire();
    // The semaphore is never closed, so the acquire cannot fail.
    co_return Guard(std::move(*permit), &value_);
  }

 private:
  runtime::Semaphore sem_{1};
  T value_{};
};

// One loaded pipe: its configuration (name = folder name, enabled possibly from a local
// override), the prompt body and the raw pipe.md text as read.
struct PipeEntry {
  PipeConfig config;
  std::string prompt_body;
  std::string raw_content;
};

using PipeTable = std::unordered_map<std::string, PipeEntry>;
using RecentRunLogs = std::unordered_map<std::string, RunLogRing>;
// Membership means running; the cell holds the pid of the agent attempt in progress (0 between
// attempts), written by the executor, so a kill always reaches the current attempt.
using RunningPids = std::unordered_map<std::string, agents::PidCell>;
using CurrentExecutions = std::unordered_map<std::string, std::int64_t>;
using AgentExecutors = std::map<std::string, std::shared_ptr<agents::AgentExecutor>, std::less<>>;

// (pipe name, success, error text, duration in seconds): told of every finished run.
using CompletionObserver =
    std::function<void(const std::string& pipe, bool success, const std::optional<std::string>& error, double seconds)>;
// The connection ids, in order, whose saved credentials are missing or empty.
using ConnectionChecker = std::function<boost::asio::awaitable<std::vector<std::string>>(std::vector<std::string> ids)>;
// (pipe name, execution id, output line): every output line of every run and the end marker.
using OutputObserver = std::function<void(const std::string& pipe, std::int64_t execution_id, const std::string& line)>;

// The view of one pipe that the API and the command line show. Members in the command line's
// (declared) order.
struct PipeStatus {
  PipeConfig config;
  std::optional<RunLogTime> last_run;
  std::optional<bool> last_success;
  bool is_running = false;
  std::string prompt_body;
  std::string raw_content;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> current_execution_id;
  std::int32_t consecutive_failures = 0;
  std::optional<std::string> source_slug;
  std::optional<std::int64_t> installed_version;
  std::optional<bool> locally_modified;
};

// The one builder of a status's JSON value, members in declared order; the three optional keys
// are left out when they have no value.
nlohmann::ordered_json pipe_status_value(const PipeStatus& status);
// The two writers: the command line keeps the declared order, the API ascending byte order
// at every level.
enum class PipeStatusOrder { declared, sorted };
void write_pipe_status(core::JsonWriter& out, const PipeStatus& status, PipeStatusOrder order);
std::string pipe_status_json(const PipeStatus& status, PipeStatusOrder order);
// The command line's listing: a pretty-printed array (two-space indent), declared order.
std::string pipe_statuses_pretty(const std::vector<PipeStatus>& statuses);

class PipeManager;

struct PipeManagerOptions {
  // Discovery's throttle clock; null: the clock of the executor the call runs on (a runtime with
  // a virtual clock drives it).
  std::shared_ptr<runtime::Clock> clock;
  // URL installs; null: the shared client.
  std::shared_ptr<core::HttpClient> http;
};

// Never fails and reads nothing of the pipes folder; loads the preset breakers from
// ai_preset_fallback.json beside the pipes folder.
std::shared_ptr<PipeManager> pipe_manager_new(std::filesystem::path pipes_dir, AgentExecutors executors,
                                              std::shared_ptr<PipeExecutionStore> store, std::uint16_t api_port,
                                              PipeManagerOptions options = {});

class PipeManager {
 public:
  static constexpr auto kDiscoveryThrottle = std::chrono::seconds(2);

  PipeManager(std::filesystem::path pipes_dir, AgentExecutors executors, std::shared_ptr<PipeExecutionStore> store,
              std::uint16_t api_port, PipeManagerOptions options);
  // Stops the scheduler (stop_scheduler).
  ~PipeManager();
  PipeManager(const PipeManager&) = delete;
  PipeManager& operator=(const PipeManager&) = delete;

  const std::filesystem::path& pipes_dir() const { return pipes_dir_; }
  const AgentExecutors& executors() const { return executors_; }
  // The executor of an agent name, or null.
  std::shared_ptr<agents::AgentExecutor> executor(std::string_view agent) const;
  const std::shared_ptr<PipeExecutionStore>& execution_store() const { return store_; }
  const std::shared_ptr<PresetFallbackStore>& preset_fallback() const { return preset_fallback_; }
  std::uint16_t api_port() const { return api_port_; }

  // The shared maps; the scheduler and the run tasks hold clones of these handles.
  const std::shared_ptr<AsyncLocked<PipeTable>> pipes = std::make_shared<AsyncLocked<PipeTable>>();
  const std::shared_ptr<AsyncLocked<RecentRunLogs>> recent_run_logs = std::make_shared<AsyncLocked<RecentRunLogs>>();
  const std::shared_ptr<AsyncLocked<RunningPids>> running_pids = std::make_shared<AsyncLocked<RunningPids>>();
  const std::shared_ptr<AsyncLocked<CurrentExecutions>> current_executions =
      std::make_shared<AsyncLocked<CurrentExecutions>>();
  // The scheduler loop's generation, 0 at construction.
  const std::shared_ptr<std::atomic<std::uint64_t>> scheduler_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // The manager lock the pipe routes (and the command line's changing operations) hold.
  boost::asio::awaitable<runtime::SemaphorePermit> lock();

  // Hooks and texts set after construction; each setter replaces and releases the previous
  // value. Thread-safe.
  // The key pipes use to call the local API. Kept here, never put into the process environment
  // (the engine is threaded); the run paths hand it to the agent's own environment.
  void set_local_api_key(std::optional<std::string> key);
  std::optional<std::string> local_api_key() const;
  bool has_local_api_key() const;
  void set_completion_observer(std::shared_ptr<const CompletionObserver> observer);
  std::shared_ptr<const CompletionObserver> completion_observer() const;
  void set_connection_checker(std::shared_ptr<const ConnectionChecker> checker);
  std::shared_ptr<const ConnectionChecker> connection_checker() const;
  void set_permission_registry(std::shared_ptr<PermissionRegistry> registry);
  std::shared_ptr<PermissionRegistry> permission_registry() const;
  void set_output_observer(std::shared_ptr<const OutputObserver> observer);
  std::shared_ptr<const OutputObserver> output_observer() const;
  void set_extra_context(std::optional<std::string> text);
  std::optional<std::string> extra_context() const;
  void set_connections_context(std::optional<std::string> text);
  std::optional<std::string> connections_context() const;

  // The running scheduler's stop signal and task; a scheduler already attached is stopped first.
  void attach_scheduler(runtime::watch::Sender<bool> shutdown, runtime::JoinHandle<void> task);
  // Generation + 1, the shutdown sender closed, the task aborted. Idempotent.
  void stop_scheduler();
  // At shutdown: generation + 1, true sent, then the task awaited for at most `limit` and aborted
  // if it is still running. Idempotent.
  boost::asio::awaitable<void> shutdown_scheduler(runtime::Duration limit = std::chrono::seconds(5));

  // Replaces the table with what is on disk. Never fails.
  boost::asio::awaitable<void> load_pipes();
  // Adds new folders, drops vanished ones that are not running; at most one scan per 2 s.
  boost::asio::awaitable<void> discover_new_pipes();
  // One status per table entry, in the table's order.
  boost::asio::awaitable<std::vector<PipeStatus>> list_pipes();
  // None when the name is not in the table (an invalid name never is).
  boost::asio::awaitable<std::optional<PipeStatus>> get_pipe(std::string name);
  // Oldest first; empty when the pipe has none.
  boost::asio::awaitable<std::vector<PipeRunLog>> get_recent_runs(std::string name);
  // Newest first, at most `limit`; empty without an execution store.
  boost::asio::awaitable<PipeStoreResult<std::vector<PipeExecution>>> get_pipe_executions(std::string name,
                                                                                          std::uint32_t limit);

  // Changes to an installed pipe (callers hold lock()).
  // Kills a running agent, removes the folder, records a tombstone with the pipe.md's hash.
  boost::asio::awaitable<PipeRegistryResult<void>> delete_pipe(std::string name);
  // Rewrites pipe.md and records the local override; a one-off time over an hour old refuses.
  boost::asio::awaitable<PipeRegistryResult<void>> set_pipe_enabled(std::string name, bool enabled);
  // "raw_content" replaces the file; otherwise the members patch the front matter.
  boost::asio::awaitable<PipeRegistryResult<void>> update_pipe_config(std::string name, nlohmann::json patch);
  // Kills the running agent and marks its execution "cancelled"; nothing running is no error.
  boost::asio::awaitable<PipeRegistryResult<void>> stop_pipe(std::string name);
  // Deletes the agent's session folder of the pipe (its conversation history); the execution
  // rows stay. A pipe without a folder is not found.
  boost::asio::awaitable<PipeRegistryResult<void>> clear_pipe_history(std::string name);

  // Installs (callers hold lock()). Each returns the pipe's name.
  // A local .md file, a local folder or an https URL; downloaded pipes are installed disabled.
  boost::asio::awaitable<PipeRegistryResult<std::string>> install_pipe(std::string source);
  // A store pipe under its slug, disabled; a pipe of that name from elsewhere is refused.
  boost::asio::awaitable<PipeRegistryResult<std::string>> install_pipe_from_store(std::string source_md,
                                                                                  std::string slug,
                                                                                  std::int64_t version);
  // The store's text over the installed one, keeping the local enabled, schedule, preset,
  // connections and permissions; the old file goes to pipe.md.bak.
  boost::asio::awaitable<PipeRegistryResult<void>> update_pipe_from_store(std::string name, std::string source_md,
                                                                          std::string slug, std::int64_t version);

 private:
  // Builds a status from the table entry, holding the four locks' guards.
  PipeStatus build_status(const std::string& name, const PipeEntry& entry, const RecentRunLogs& logs,
                          const RunningPids& running, const CurrentExecutions& executions) const;
  boost::asio::awaitable<runtime::Instant> now() const;
  // Kills the attempt the cell names through the pipe's agent executor; a 0 cell kills nothing.
  boost::asio::awaitable<void> kill_running_agent(std::string name, agents::PidCell cell);
  // Generation + 1, and the running scheduler's sender and task taken out: the two stops' common part.
  std::pair<std::optional<runtime::watch::Sender<bool>>, std::optional<runtime::JoinHandle<void>>> detach_scheduler();

  std::filesystem::path pipes_dir_;
  AgentExecutors executors_;
  std::shared_ptr<PipeExecutionStore> store_;
  std::shared_ptr<PresetFallbackStore> preset_fallback_;
  std::uint16_t api_port_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<core::HttpClient> http_;

  runtime::Semaphore manager_lock_{1};
  // Time of the last completed discovery; none before the first.
  AsyncLocked<std::optional<runtime::Instant>> discovery_clock_;

  mutable std::mutex hooks_mutex_;
  std::optional<std::string> local_api_key_;
  std::shared_ptr<const CompletionObserver> completion_observer_;
  std::shared_ptr<const ConnectionChecker> connection_checker_;
  std::shared_ptr<PermissionRegistry> permission_registry_;
  std::shared_ptr<const OutputObserver> output_observer_;
  std::optional<std::string> extra_context_;
  std::optional<std::string> connections_context_;

  std::mutex scheduler_mutex_;
  std::optional<runtime::watch::Sender<bool>> scheduler_shutdown_;
  std::optional<runtime::JoinHandle<void>> scheduler_task_;
};

// Why `name` is not in the table, checked on disk now: the folder, its pipe.md, reading it,
// parsing it, or "looks valid". An invalid name gets the name error.
PipeRegistryError explain_missing_pipe(const std::filesystem::path& pipes_dir, std::string_view name);

}  // namespace vistrel::pipes
