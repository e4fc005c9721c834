#pragma once
// The pipe execution store over the shared database: reads on the read pool, writes through
// the write queue, times in the stored UTC form from an injectable wall clock.
#include <memory>

#include "vistrel/pipes/execution_store.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine::pipe_store {

class SqlitePipeExecutionStore final : public pipes::PipeExecutionStore {
 public:
  explicit SqlitePipeExecutionStore(std::shared_ptr<db::DatabaseManager> db, pipes::PipeStoreClock clock = {});

  boost::asio::awaitable<pipes::PipeStoreResult<std::int64_t>> create_execution(
      std::string pipe_name, std::string trigger_type, std::string model, std::optional<std::string> provider) override;
  boost::asio::awaitable<pipes::PipeStoreResult<void>> mark_running(std::int64_t id,
                                                                    std::optional<std::uint32_t> pid) override;
  boost::asio::awaitable<pipes::PipeStoreResult<void>> finish_execution(
      std::int64_t id, std::string status, std::string stdout_text, std::string stderr_text,
      std::optional<std::int32_t> exit_code, std::optional<std::string> error_type,
      std::optional<std::string> error_message, std::optional<std::string> session_path) override;
  boost::asio::awaitable<pipes::PipeStoreResult<std::vector<pipes::PipeExecution>>> list_executions(
      std::string pipe_name, std::uint32_t limit) override;
  boost::asio::awaitable<pipes::PipeStoreResult<std::uint64_t>> mark_interrupted() override;
  boost::asio::awaitable<pipes::PipeStoreResult<std::optional<pipes::PipeSchedulerState>>> get_scheduler_state(
      std::string pipe_name) override;
  boost::asio::awaitable<pipes::PipeStoreResult<void>> record_scheduler_run(std::string pipe_name,
                                                                            bool success) override;
  boost::asio::awaitable<pipes::PipeStoreResult<std::uint64_t>> prune_executions(std::uint32_t keep) override;
  boost::asio::awaitable<pipes::PipeStoreResult<std::map<std::string, pipes::PipeSchedulerState>>>
  list_scheduler_states() override;
  boost::asio::awaitable<pipes::PipeStoreResult<std::map<std::string, std::vector<pipes::PipeExecution>>>>
  list_recent_executions(std::uint32_t limit) override;

 private:
  std::string now_text() const;

  std::shared_ptr<db::DatabaseManager> db_;
  pipes::PipeStoreClock clock_;
};

// Start-up bookkeeping once the pipe manager holds a store: unfinished rows of the previous
// process become failed "interrupted", then every pipe keeps its newest 50 rows. Failures are
// logged and do not stop start-up.
boost::asio::awaitable<void> recover_pipe_executions_at_startup(std::shared_ptr<pipes::PipeExecutionStore> store);

}  // namespace vistrel::engine::pipe_store
