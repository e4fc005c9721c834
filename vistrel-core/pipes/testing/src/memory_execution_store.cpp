#include "vistrel/pipes/testing/memory_execution_store.hpp"

#include <algorithm>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vistrel::pipes::testing {

namespace {
bool unfinished(const PipeExecution& e) { return e.status == "queued" || e.status == "running"; }
// The stored form: UTC, "+00:00", a fraction of 3, 6 or 9 digits only when needed.
std::string stamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto frac = (ns - secs).count();
  // fmt 9 formats a time point in the local zone: the UTC fields come from gmtime.
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(secs)));
  if (frac % 1'000'000 == 0 && frac != 0) {
    out += fmt::format(".{:03}", frac / 1'000'000);
  } else if (frac % 1000 == 0 && frac != 0) {
    out += fmt::format(".{:06}", frac / 1000);
  } else if (frac != 0) {
    out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}
}  // namespace

MemoryExecutionStore::MemoryExecutionStore(PipeStoreClock clock) : clock_(std::move(clock)) {}

std::chrono::system_clock::time_point MemoryExecutionStore::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void MemoryExecutionStore::fail_with(std::string message) {
  std::lock_guard lock(mutex_);
  fail_message_ = std::move(message);
}

std::optional<PipeStoreError> MemoryExecutionStore::failure(std::string_view op) const {
  if (fail_message_.empty()) return std::nullopt;
  return PipeStoreError::make(PipeStoreErrorKind::database, std::string(op), fail_message_);
}

boost::asio::awaitable<PipeStoreResult<std::int64_t>> MemoryExecutionStore::create_execution(
    std::string pipe_name, std::string trigger_type, std::string model, std::optional<std::string> provider) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("create_execution")) co_return std::unexpected(*f);
  Row r;
  r.started = now();
  r.e.id = next_id_++;
  r.e.pipe_name = std::move(pipe_name);
  r.e.status = "queued";
  r.e.trigger_type = std::move(trigger_type);
  r.e.model = std::move(model);
  r.e.provider = std::move(provider);
  r.e.started_at = stamp(r.started);
  rows_.push_back(std::move(r));
  co_return rows_.back().e.id;
}

boost::asio::awaitable<PipeStoreResult<void>> MemoryExecutionStore::mark_running(std::int64_t id,
                                                                                 std::optional<std::uint32_t> pid) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("mark_running")) co_return std::unexpected(*f);
  for (auto& r : rows_) {
    if (r.e.id != id || !unfinished(r.e)) continue;
    r.e.status = "running";
    if (pid) r.e.pid = pid;
  }
  co_return PipeStoreResult<void>{};
}

boost::asio::awaitable<PipeStoreResult<void>> MemoryExecutionStore::finish_execution(
    std::int64_t id, std::string status, std::string stdout_text, std::string stderr_text,
    std::optional<std::int32_t> exit_code, std::optional<std::string> error_type,
    std::optional<std::string> error_message, std::optional<std::string> session_path) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("finish_execution")) co_return std::unexpected(*f);
  const auto t = now();
  for (auto& r : rows_) {
    if (r.e.id != id || !unfinished(r.e)) continue;
    r.e.status = std::move(status);
    r.e.finished_at = stamp(t);
    r.e.stdout_text = cap_execution_output(std::move(stdout_text));
    r.e.stderr_text = cap_execution_output(std::move(stderr_text));
    r.e.exit_code = exit_code;
    r.e.error_type = std::move(error_type);
    r.e.error_message = std::move(error_message);
    r.e.session_path = std::move(session_path);
    r.e.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - r.started).count();
  }
  co_return PipeStoreResult<void>{};
}

boost::asio::awaitable<PipeStoreResult<std::vector<PipeExecution>>> MemoryExecutionStore::list_executions(
    std::string pipe_name, std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("list_executions")) co_return std::unexpected(*f);
  std::vector<PipeExecution> out;
  for (auto it = rows_.rbegin(); it != rows_.rend() && out.size() < limit; ++it) {
    if (it->e.pipe_name == pipe_name) out.push_back(it->e);
  }
  co_return out;
}

boost::asio::awaitable<PipeStoreResult<std::uint64_t>> MemoryExecutionStore::mark_interrupted() {
  std::lock_guard lock(mutex_);
  if (auto f = failure("mark_interrupted")) co_return std::unexpected(*f);
  std::uint64_t n = 0;
  const std::string t = stamp(now());
  for (auto& r : rows_) {
    if (!unfinished(r.e)) continue;
    r.e.status = "failed";
    r.e.finished_at = t;
    r.e.error_type = "interrupted";
    r.e.error_message = "interrupted by system restart";
    ++n;
  }
  co_return n;
}

boost::asio::awaitable<PipeStoreResult<std::optional<PipeSchedulerState>>> MemoryExecutionStore::get_scheduler_state(
    std::string pipe_name) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("get_scheduler_state")) co_return std::unexpected(*f);
  auto it = scheduler_.find(pipe_name);
  if (it == scheduler_.end()) co_return std::optional<PipeSchedulerState>{};
  co_return std::optional<PipeSchedulerState>{it->second};
}

boost::asio::awaitable<PipeStoreResult<void>> MemoryExecutionStore::record_scheduler_run(std::string pipe_name,
                                                                                         bool success) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("record_scheduler_run")) co_return std::unexpected(*f);
  auto& s = scheduler_[pipe_name];
  const auto t = now();
  s.last_run_at = t;
  if (success) {
    s.last_success_at = t;
    s.consecutive_failures = 0;
  } else {
    ++s.consecutive_failures;
  }
  co_return PipeStoreResult<void>{};
}

boost::asio::awaitable<PipeStoreResult<std::uint64_t>> MemoryExecutionStore::prune_executions(std::uint32_t keep) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("prune_executions")) co_return std::unexpected(*f);
  std::map<std::string, std::uint32_t> seen;
  std::vector<Row> kept;
  std::uint64_t deleted = 0;
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    if (seen[it->e.pipe_name]++ < keep) {
      kept.push_back(std::move(*it));
    } else {
      ++deleted;
    }
  }
  std::reverse(kept.begin(), kept.end());
  rows_ = std::move(kept);
  co_return deleted;
}

boost::asio::awaitable<PipeStoreResult<std::map<std::string, PipeSchedulerState>>>
MemoryExecutionStore::list_scheduler_states() {
  std::lock_guard lock(mutex_);
  if (auto f = failure("list_scheduler_states")) co_return std::unexpected(*f);
  co_return scheduler_;
}

boost::asio::awaitable<PipeStoreResult<std::map<std::string, std::vector<PipeExecution>>>>
MemoryExecutionStore::list_recent_executions(std::uint32_t limit) {
  std::lock_guard lock(mutex_);
  if (auto f = failure("list_recent_executions")) co_return std::unexpected(*f);
  std::map<std::string, std::vector<PipeExecution>> out;
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    auto& list = out[it->e.pipe_name];
    if (list.size() >= limit) continue;
    PipeExecution e = it->e;
    e.stdout_text.clear();
    e.stderr_text.clear();
    list.push_back(std::move(e));
  }
  co_return out;
}

}  // namespace vistrel::pipes::testing
