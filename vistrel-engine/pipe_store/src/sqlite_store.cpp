#include "vistrel/engine/pipe_store/sqlite_store.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::pipe_store {

namespace {

using pipes::PipeExecution;
using pipes::PipeSchedulerState;
using pipes::PipeStoreError;
using pipes::PipeStoreErrorKind;
using pipes::PipeStoreResult;

constexpr std::string_view kStartupTarget = "vistrel_engine::pipe_store";

constexpr std::string_view kMarkRunning =
    "UPDATE pipe_executions SET status = 'running', pid = COALESCE(?, pid), started_at = COALESCE(started_at, ?) "
    "WHERE id = ? AND status IN ('queued', 'running')";
// A finished row (a cancelled one among them) is never finished again.
constexpr std::string_view kFinish =
    "UPDATE pipe_executions SET status = ?, finished_at = ?, stdout = ?, stderr = ?, exit_code = ?, error_type = ?, "
    "error_message = ?, session_path = ?, duration_ms = CAST( (julianday(?) - julianday(COALESCE(started_at, ?))) * "
    "86400000 AS INTEGER ) WHERE id = ? AND status IN ('queued', 'running')";
constexpr std::string_view kListExecutions =
    "SELECT id, pipe_name, status, trigger_type, pid, model, provider, started_at, finished_at, stdout, stderr, "
    "exit_code, error_type, error_message, duration_ms, session_path FROM pipe_executions WHERE pipe_name = ? ORDER "
    "BY id DESC LIMIT ?";
constexpr std::string_view kMarkInterrupted =
    "UPDATE pipe_executions SET status = 'failed', finished_at = ?, error_type = 'interrupted', error_message = "
    "'interrupted by system restart' WHERE status IN ('running', 'queued')";
constexpr std::string_view kGetScheduler =
    "SELECT last_run_at, last_success_at, consecutive_failures FROM pipe_scheduler_state WHERE pipe_name = ?";
constexpr std::string_view kRunSucceeded =
    "INSERT INTO pipe_scheduler_state (pipe_name, last_run_at, last_success_at, consecutive_failures) VALUES (?, ?, "
    "?, 0) ON CONFLICT(pipe_name) DO UPDATE SET last_run_at = excluded.last_run_at, last_success_at = "
    "excluded.last_success_at, consecutive_failures = 0";
constexpr std::string_view kRunFailed =
    "INSERT INTO pipe_scheduler_state (pipe_name, last_run_at, consecutive_failures) VALUES (?, ?, 1) ON "
    "CONFLICT(pipe_name) DO UPDATE SET last_run_at = excluded.last_run_at, consecutive_failures = "
    "pipe_scheduler_state.consecutive_failures + 1";
constexpr std::string_view kListScheduler =
    "SELECT pipe_name, last_run_at, last_success_at, consecutive_failures FROM pipe_scheduler_state";
constexpr std::string_view kPipeNames = "SELECT DISTINCT pipe_name FROM pipe_executions";
constexpr std::string_view kRecentExecutions =
    "SELECT id, pipe_name, status, trigger_type, pid, model, provider, started_at, finished_at, '' AS stdout, '' AS "
    "stderr, exit_code, error_type, error_message, duration_ms, session_path FROM pipe_executions WHERE pipe_name = "
    "? ORDER BY id DESC LIMIT ?";

PipeStoreError store_error(std::string_view op, const db::DbError& e) {
  const auto kind = e.kind == db::DbErrorKind::pool_closed ? PipeStoreErrorKind::closed : PipeStoreErrorKind::database;
  return PipeStoreError::make(kind, std::string(op), e.to_string());
}

template <class T>
PipeStoreResult<T> lift(std::string_view op, db::DbResult<T> r) {
  if (!r) return std::unexpected(store_error(op, r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

struct ExecutionRow {
  PipeExecution e;
  static db::DbResult<ExecutionRow> from_row(const db::Statement& s) {
    ExecutionRow r;
    VISTREL_TRY(r.e.id, s.get<std::int64_t>(0));
    VISTREL_TRY(r.e.pipe_name, s.get<std::string>(1));
    VISTREL_TRY(r.e.status, s.get<std::string>(2));
    VISTREL_TRY(r.e.trigger_type, s.get<std::string>(3));
    VISTREL_TRY(auto pid, s.get<std::optional<std::int64_t>>(4));
    if (pid) r.e.pid = static_cast<std::uint32_t>(*pid);
    VISTREL_TRY(r.e.model, s.get<std::optional<std::string>>(5));
    VISTREL_TRY(r.e.provider, s.get<std::optional<std::string>>(6));
    VISTREL_TRY(r.e.started_at, s.get<std::optional<std::string>>(7));
    VISTREL_TRY(r.e.finished_at, s.get<std::optional<std::string>>(8));
    VISTREL_TRY(r.e.stdout_text, s.get<std::string>(9));
    VISTREL_TRY(r.e.stderr_text, s.get<std::string>(10));
    VISTREL_TRY(auto exit_code, s.get<std::optional<std::int64_t>>(11));
    if (exit_code) r.e.exit_code = static_cast<std::int32_t>(*exit_code);
    VISTREL_TRY(r.e.error_type, s.get<std::optional<std::string>>(12));
    VISTREL_TRY(r.e.error_message, s.get<std::optional<std::string>>(13));
    VISTREL_TRY(r.e.duration_ms, s.get<std::optional<std::int64_t>>(14));
    VISTREL_TRY(r.e.session_path, s.get<std::optional<std::string>>(15));
    return r;
  }
};

std::optional<std::chrono::system_clock::time_point> read_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = db::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(parsed->instant);
}

// Times that do not parse, of any type, read as absent; a NULL count as 0.
db::DbResult<PipeSchedulerState> scheduler_state_at(const db::Statement& s, int first) {
  PipeSchedulerState st;
  auto text = [&](int i) -> std::optional<std::string> {
    if (s.column_type(i) != db::ColumnType::text) return std::nullopt;
    auto v = s.get<std::optional<std::string>>(i);
    return v ? *v : std::nullopt;
  };
  st.last_run_at = read_time(text(first));
  st.last_success_at = read_time(text(first + 1));
  VISTREL_TRY(auto count, s.get<std::optional<std::int64_t>>(first + 2));
  st.consecutive_failures = static_cast<std::uint32_t>(std::clamp<std::int64_t>(count.value_or(0), 0, UINT32_MAX));
  return st;
}

std::vector<PipeExecution> unwrap(std::vector<ExecutionRow> rows) {
  std::vector<PipeExecution> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.e));
  return out;
}

// The per-pipe reads of list_recent_executions: a few workers take names in turn.
struct RecentJob {
  std::shared_ptr<db::ConnectionPool> pool;
  std::vector<std::string> names;
  std::uint32_t limit = 0;
  std::vector<std::vector<PipeExecution>> results;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<PipeStoreError> failure;  // the first one observed
};

boost::asio::awaitable<void> recent_worker(std::shared_ptr<RecentJob> job) {
  for (;;) {
    {
      std::lock_guard lock(job->mu);
      if (job->failure) co_return;
    }
    const std::size_t i = job->next.fetch_add(1);
    if (i >= job->names.size()) co_return;
    const std::string& name = job->names[i];
    const std::int64_t limit = job->limit;
    auto read = [&name, limit](db::Connection& c) {
      return db::query_all<ExecutionRow>(c, kRecentExecutions, name, limit);
    };
    auto rows = co_await job->pool->with_connection(std::move(read));
    if (!rows) {
      std::lock_guard lock(job->mu);
      if (!job->failure) job->failure = store_error("list_recent_executions", rows.error());
      co_return;
    }
    job->results[i] = unwrap(std::move(*rows));
  }
}

}  // namespace

SqlitePipeExecutionStore::SqlitePipeExecutionStore(std::shared_ptr<db::DatabaseManager> db, pipes::PipeStoreClock clock)
    : db_(std::move(db)), clock_(std::move(clock)) {}

std::string SqlitePipeExecutionStore::now_text() const {
  const auto t = clock_ ? clock_() : std::chrono::system_clock::now();
  return db::format_db_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

boost::asio::awaitable<PipeStoreResult<std::int64_t>> SqlitePipeExecutionStore::create_execution(
    std::string pipe_name, std::string trigger_type, std::string model, std::optional<std::string> provider) {
  db::WriteOp op{db::InsertPipeExecution{std::move(pipe_name), std::move(trigger_type), std::move(model), now_text(),
                                         std::move(provider)}};
  auto reply = co_await db_->submit(std::move(op));
  if (!reply) co_return std::unexpected(store_error("create_execution", reply.error()));
  co_return reply->id;
}

boost::asio::awaitable<PipeStoreResult<void>> SqlitePipeExecutionStore::mark_running(std::int64_t id,
                                                                                     std::optional<std::uint32_t> pid) {
  std::optional<std::int64_t> pid64;
  if (pid) pid64 = *pid;
  std::vector<db::SqlParam> params{pid64, now_text(), id};
  auto r = co_await db_->execute_queued(std::string(kMarkRunning), std::move(params));
  if (!r) co_return std::unexpected(store_error("mark_running", r.error()));
  co_return PipeStoreResult<void>{};
}

boost::asio::awaitable<PipeStoreResult<void>> SqlitePipeExecutionStore::finish_execution(
    std::int64_t id, std::string status, std::string stdout_text, std::string stderr_text,
    std::optional<std::int32_t> exit_code, std::optional<std::string> error_type,
    std::optional<std::string> error_message, std::optional<std::string> session_path) {
  const std::string t = now_text();
  std::vector<db::SqlParam> params;
  params.reserve(11);
  params.emplace_back(std::move(status));
  params.emplace_back(t);
  params.emplace_back(pipes::cap_execution_output(std::move(stdout_text)));
  params.emplace_back(pipes::cap_execution_output(std::move(stderr_text)));
  params.emplace_back(exit_code);
  params.emplace_back(std::move(error_type));
  params.emplace_back(std::move(error_message));
  params.emplace_back(std::move(session_path));
  params.emplace_back(t);
  params.emplace_back(t);
  params.emplace_back(id);
  auto r = co_await db_->execute_queued(std::string(kFinish), std::move(params));
  if (!r) co_return std::unexpected(store_error("finish_execution", r.error()));
  co_return PipeStoreResult<void>{};
}

boost::asio::awaitable<PipeStoreResult<std::vector<PipeExecution>>> SqlitePipeExecutionStore::list_executions(
    std::string pipe_name, std::uint32_t limit) {
  const std::int64_t lim = limit;
  auto read = [&pipe_name, lim](db::Connection& c) {
    return db::query_all<ExecutionRow>(c, kListExecutions, pipe_name, lim);
  };
  auto rows = co_await db_->read_pool()->with_connection(std::move(read));
  if (!rows) co_return std::unexpected(store_error("list_executions", rows.error()));
  co_return unwrap(std::move(*rows));
}

boost::asio::awaitable<PipeStoreResult<std::uint64_t>> SqlitePipeExecutionStore::mark_interrupted() {
  std::vector<db::SqlParam> params{now_text()};
  auto r = co_await db_->execute_queued(std::string(kMarkInterrupted), std::move(params));
  if (!r) co_return std::unexpected(store_error("mark_interrupted", r.error()));
  co_return static_cast<std::uint64_t>(*r);
}

boost::asio::awaitable<PipeStoreResult<std::optional<PipeSchedulerState>>>
SqlitePipeExecutionStore::get_scheduler_state(std::string pipe_name) {
  auto read = [&pipe_name](db::Connection& c) -> db::DbResult<std::optional<PipeSchedulerState>> {
    VISTREL_TRY(auto st, c.cached(kGetScheduler));
    st.bind_all(pipe_name);
    VISTREL_TRY(auto row, st.step());
    if (!row) return std::optional<PipeSchedulerState>{};
    VISTREL_TRY(auto state, scheduler_state_at(st, 0));
    return std::optional<PipeSchedulerState>{state};
  };
  auto r = co_await db_->read_pool()->with_connection(std::move(read));
  co_return lift("get_scheduler_state", std::move(r));
}

boost::asio::awaitable<PipeStoreResult<void>> SqlitePipeExecutionStore::record_scheduler_run(std::string pipe_name,
                                                                                             bool success) {
  const std::string t = now_text();
  std::vector<db::SqlParam> params;
  if (success) {
    params = {pipe_name, t, t};
  } else {
    params = {pipe_name, t};
  }
  std::string sql(success ? kRunSucceeded : kRunFailed);
  auto r = co_await db_->execute_queued(std::move(sql), std::move(params));
  if (!r) co_return std::unexpected(store_error("record_scheduler_run", r.error()));
  co_return PipeStoreResult<void>{};
}

boost::asio::awaitable<PipeStoreResult<std::uint64_t>> SqlitePipeExecutionStore::prune_executions(std::uint32_t keep) {
  db::WriteOp op{db::PrunePipeExecutions{keep}};
  auto reply = co_await db_->submit(std::move(op));
  if (!reply) co_return std::unexpected(store_error("prune_executions", reply.error()));
  co_return static_cast<std::uint64_t>(reply->changes);
}

boost::asio::awaitable<PipeStoreResult<std::map<std::string, PipeSchedulerState>>>
SqlitePipeExecutionStore::list_scheduler_states() {
  auto read = [](db::Connection& c) -> db::DbResult<std::map<std::string, PipeSchedulerState>> {
    std::map<std::string, PipeSchedulerState> out;
    VISTREL_TRY(auto st, c.cached(kListScheduler));
    for (;;) {
      VISTREL_TRY(auto row, st.step());
      if (!row) break;
      VISTREL_TRY(auto name, st.get<std::string>(0));
      VISTREL_TRY(auto state, scheduler_state_at(st, 1));
      out.insert_or_assign(std::move(name), state);
    }
    return out;
  };
  auto r = co_await db_->read_pool()->with_connection(std::move(read));
  co_return lift("list_scheduler_states", std::move(r));
}

boost::asio::awaitable<PipeStoreResult<std::map<std::string, std::vector<PipeExecution>>>>
SqlitePipeExecutionStore::list_recent_executions(std::uint32_t limit) {
  auto pool = db_->read_pool();
  auto names_read = [](db::Connection& c) { return db::query_all<std::string>(c, kPipeNames); };
  auto names = co_await pool->with_connection(std::move(names_read));
  if (!names) co_return std::unexpected(store_error("list_recent_executions", names.error()));
  std::map<std::string, std::vector<PipeExecution>> out;
  if (names->empty()) co_return out;

  auto job = std::make_shared<RecentJob>();
  job->pool = pool;
  job->names = std::move(*names);
  job->limit = limit;
  job->results.resize(job->names.size());
  // At most the pool's size of reads at once: more would only queue for a connection.
  const std::size_t workers =
      std::min<std::size_t>(job->names.size(), std::max<std::uint32_t>(1, pool->options().max_connections));
  std::vector<runtime::JoinHandle<void>> handles;
  handles.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) handles.push_back(runtime::spawn("pipe-recent", recent_worker(job)));
  for (auto& h : handles) {
    auto joined = co_await h.join();
    if (!joined) {
      std::lock_guard lock(job->mu);
      if (!job->failure) {
        job->failure =
            PipeStoreError::make(PipeStoreErrorKind::database, "list_recent_executions", joined.error().to_string());
      }
    }
  }
  if (job->failure) co_return std::unexpected(*job->failure);
  for (std::size_t i = 0; i < job->names.size(); ++i) out.emplace(job->names[i], std::move(job->results[i]));
  co_return out;
}

boost::asio::awaitable<void> recover_pipe_executions_at_startup(std::shared_ptr<pipes::PipeExecutionStore> store) {
  auto marked = co_await store->mark_interrupted();
  if (!marked) {
    log::warn(kStartupTarget, "startup recovery failed: {}", marked.error().to_string());
  } else if (*marked != 0) {
    log::info(kStartupTarget, "startup recovery: marked {} orphaned executions as failed", *marked);
  }
  auto pruned = co_await store->prune_executions(50);
  if (!pruned) {
    log::warn(kStartupTarget, "pipe cleanup failed: {}", pruned.error().to_string());
  } else if (*pruned != 0) {
    log::info(kStartupTarget, "pipe cleanup: deleted {} old executions", *pruned);
  }
}

}  // namespace vistrel::engine::pipe_store
