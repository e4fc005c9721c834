#pragma once
// The record of every pipe run and each pipe's scheduler memory. One interface: the SQLite store
// of the engine (vistrel-engine-pipe-store) and the in-memory fake of the pipe suites implement it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::pipes {

enum class PipeStoreErrorKind { database, closed };
std::string_view kind_name(PipeStoreErrorKind kind) noexcept;

struct PipeStoreError {
  PipeStoreErrorKind kind = PipeStoreErrorKind::database;
  std::string context;  // the operation
  std::string message;  // the database's text
  std::string to_string() const;
  static PipeStoreError make(PipeStoreErrorKind kind, std::string context, std::string message);
};
static_assert(runtime::ComponentError<PipeStoreError>);

template <class T>
using PipeStoreResult = std::expected<T, PipeStoreError>;

// One row of pipe_executions. Times are the stored texts.
struct PipeExecution {
  std::int64_t id = 0;
  std::string pipe_name;
  std::string status;  // queued, running, completed, failed, timed_out, cancelled
  std::string trigger_type;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::string stdout_text;  // a NULL column reads as ""
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_type;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> session_path;
  friend bool operator==(const PipeExecution&, const PipeExecution&) = default;
};

// A time that does not parse reads as absent; a NULL count as 0.
struct PipeSchedulerState {
  std::optional<std::chrono::system_clock::time_point> last_run_at;
  std::optional<std::chrono::system_clock::time_point> last_success_at;
  std::uint32_t consecutive_failures = 0;
  friend bool operator==(const PipeSchedulerState&, const PipeSchedulerState&) = default;
};

// The wall clock the stores stamp their times with.
using PipeStoreClock = std::function<std::chrono::system_clock::time_point()>;

// Each output column keeps at most this many bytes: the first and the last half, cut on
// character boundaries, around "\n…[truncated {n} bytes]…\n".
inline constexpr std::size_t kMaxExecutionOutputBytes = std::size_t{4} << 20;
std::string cap_execution_output(std::string text);
// The same cut at another limit (the run-log ring keeps 1 MiB per text).
std::string cap_output_text(std::string text, std::size_t max_bytes);

// Shared and thread-safe; every operation is a coroutine returning its value or the store's
// error. Arguments are taken by value (they outlive the caller's frame).
class PipeExecutionStore {
 public:
  virtual ~PipeExecutionStore() = default;

  // A "queued" row started now; its id.
  virtual boost::asio::awaitable<PipeStoreResult<std::int64_t>> create_execution(
      std::string pipe_name, std::string trigger_type, std::string model, std::optional<std::string> provider) = 0;
  // queued -> running; an absent pid keeps the stored one. A finished row stays as it is.
  virtual boost::asio::awaitable<PipeStoreResult<void>> mark_running(std::int64_t id,
                                                                     std::optional<std::uint32_t> pid) = 0;
  // queued or running -> `status`, with duration_ms from started_at; a finished row (a
  // cancelled one among them) stays as it is. Outputs are capped.
  virtual boost::asio::awaitable<PipeStoreResult<void>> finish_execution(
      std::int64_t id, std::string status, std::string stdout_text, std::string stderr_text,
      std::optional<std::int32_t> exit_code, std::optional<std::string> error_type,
      std::optional<std::string> error_message, std::optional<std::string> session_path) = 0;
  // Newest first, at most `limit`.
  virtual boost::asio::awaitable<PipeStoreResult<std::vector<PipeExecution>>> list_executions(std::string pipe_name,
                                                                                              std::uint32_t limit) = 0;
  // Every queued or running row -> failed "interrupted"; how many.
  virtual boost::asio::awaitable<PipeStoreResult<std::uint64_t>> mark_interrupted() = 0;
  virtual boost::asio::awaitable<PipeStoreResult<std::optional<PipeSchedulerState>>> get_scheduler_state(
      std::string pipe_name) = 0;
  virtual boost::asio::awaitable<PipeStoreResult<void>> record_scheduler_run(std::string pipe_name, bool success) = 0;
  // Keeps each pipe's newest `keep` rows; how many were deleted.
  virtual boost::asio::awaitable<PipeStoreResult<std::uint64_t>> prune_executions(std::uint32_t keep) = 0;
  virtual boost::asio::awaitable<PipeStoreResult<std::map<std::string, PipeSchedulerState>>>
  list_scheduler_states() = 0;
  // Per pipe that has rows, its newest `limit` rows without output, newest first.
  virtual boost::asio::awaitable<PipeStoreResult<std::map<std::string, std::vector<PipeExecution>>>>
  list_recent_executions(std::uint32_t limit) = 0;
};

}  // namespace vistrel::pipes
