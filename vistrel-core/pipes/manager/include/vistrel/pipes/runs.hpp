#pragma once
// The pipe run paths: the scheduler's run task and the run-now operation with its fallback
// between presets. Both go through one agent attempt: the running mark, run.pid, the execution
// row, the agent under the time limit on the runtime clock, the outcome, the run log.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/agents/executor.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/presets.hpp"
#include "vistrel/pipes/run_error.hpp"
#include "vistrel/pipes/run_log.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/semaphore.hpp"

namespace vistrel::pipes {

inline constexpr std::uint64_t kDefaultPipeTimeoutSecs = 600;
using PendingRuns = std::set<std::string>;

// After 100 ms, once: the agent's pid from the cell into run.pid (only while the run still holds
// its entry in `running_pids`, so a late look never recreates a removed file) and the execution row.
boost::asio::awaitable<void> watch_agent_pid(std::filesystem::path pipes_dir, std::string pipe_name,
                                             std::shared_ptr<AsyncLocked<RunningPids>> running_pids,
                                             std::shared_ptr<PipeExecutionStore> store,
                                             std::optional<std::int64_t> execution_id, agents::PidCell cell);
// Every line to the observer, then {"type":"pipe_done"} once the sender is gone.
boost::asio::awaitable<void> forward_agent_output(std::string pipe_name, runtime::mpsc::Receiver<std::string> lines,
                                                  std::shared_ptr<const OutputObserver> observer,
                                                  std::optional<std::int64_t> execution_id);

// What the scheduler hands a run task.
struct ScheduledRun {
  std::string pipe_name;
  std::filesystem::path pipes_dir;
  std::filesystem::path pipe_dir;
  std::string model;
  std::optional<std::string> provider, preset_url, preset_api_key;
  std::string prompt_header;
  std::string assembled_prompt;
  std::uint64_t timeout_secs = kDefaultPipeTimeoutSecs;
  bool event_triggered = false;
  bool history = false;
  std::optional<std::string> pipe_token;
  std::shared_ptr<runtime::Semaphore> execution_semaphore;
  std::shared_ptr<AsyncLocked<RunningPids>> running_pids;
  std::shared_ptr<AsyncLocked<CurrentExecutions>> current_executions;
  std::shared_ptr<AsyncLocked<PendingRuns>> pending_runs;
  std::shared_ptr<AsyncLocked<RecentRunLogs>> recent_run_logs;
  std::shared_ptr<agents::AgentExecutor> executor;
  std::shared_ptr<PipeExecutionStore> store;
  std::shared_ptr<const OutputObserver> output_observer;
  std::shared_ptr<const CompletionObserver> completion_observer;
  std::shared_ptr<PermissionRegistry> permission_registry;
};

// One scheduled or event-triggered run from hand-over to end; everything it reports goes through
// the shared maps, the store, the bus ("pipe_completed:<name>") and the observers.
boost::asio::awaitable<void> run_scheduled_pipe(ScheduledRun run);

// What run_pipe needs beyond the manager: the sources of preset keys.
struct RunPipeOptions {
  PresetSources presets;
};

// Runs the pipe now and waits for it; falls back along the pipe's preset list (at most four
// attempts). A run that starts is a PipeRunLog (success or not); refusals before it are errors.
boost::asio::awaitable<PipeRunResult<PipeRunLog>> run_pipe(std::shared_ptr<PipeManager> manager, std::string pipe_name,
                                                           std::string trigger_type, std::size_t start_index = 0,
                                                           RunPipeOptions options = {});

}  // namespace vistrel::pipes
