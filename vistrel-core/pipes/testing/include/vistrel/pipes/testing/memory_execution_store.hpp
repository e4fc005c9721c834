#pragma once
// An in-memory PipeExecutionStore for the pipe suites: the same status moves, duration_ms from
// the stored start, output caps and pruning as the SQLite store, on an injectable clock.
#include <mutex>

#include "vistrel/pipes/execution_store.hpp"

namespace vistrel::pipes::testing {

class MemoryExecutionStore : public PipeExecutionStore {
 public:
  explicit MemoryExecutionStore(PipeStoreClock clock = {});

  boost::asio::awaitable<PipeStoreResult<std::int64_t>> create_execution(std::string pipe_name,
                                                                         std::string trigger_type, std::string model,
                                                                         std::optional<std::string> provider) override;
  boost::asio::awaitable<PipeStoreResult<void>> mark_running(std::int64_t id,
                                                             std::optional<std::uint32_t> pid) override;
  boost::asio::awaitable<PipeStoreResult<void>> finish_execution(std::int64_t id, std::string status,
                                                                 std::string stdout_text, std::string stderr_text,
                                                                 std::optional<std::int32_t> exit_code,
                                                                 std::optional<std::string> error_type,
                                                                 std::optional<std::string> error_message,
                                                                 std::optional<std::string> session_path) override;
  boost::asio::awaitable<PipeStoreResult<std::vector<PipeExecution>>> list_executions(std::string pipe_name,
                                                                                      std::uint32_t limit) override;
  boost::asio::awaitable<PipeStoreResult<std::uint64_t>> mark_interrupted() override;
  boost::asio::awaitable<PipeStoreResult<std::optional<PipeSchedulerState>>> get_scheduler_state(
      std::string pipe_name) override;
  boost::asio::awaitable<PipeStoreResult<void>> record_scheduler_run(std::string pipe_name, bool success) override;
  boost::asio::awaitable<PipeStoreResult<std::uint64_t>> prune_executions(std::uint32_t keep) override;
  boost::asio::awaitable<PipeStoreResult<std::map<std::string, PipeSchedulerState>>> list_scheduler_states() override;
  boost::asio::awaitable<PipeStoreResult<std::map<std::string, std::vector<PipeExecution>>>> list_recent_executions(
      std::uint32_t limit) override;

  // Makes every later operation fail with a database error carrying `message` (empty: stop).
  void fail_with(std::string message);

 private:
  struct Row {
    PipeExecution e;
    std::chrono::system_clock::time_point started;
  };
  std::chrono::system_clock::time_point now() const;
  std::optional<PipeStoreError> failure(std::string_view op) const;

  PipeStoreClock clock_;
  mutable std::mutex mutex_;
  std::int64_t next_id_ = 1;
  std::vector<Row> rows_;  // ascending id
  std::map<std::string, PipeSchedulerState> scheduler_;
  std::string fail_message_;
};

}  // namespace vistrel::pipes::testing
