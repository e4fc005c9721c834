#include "vistrel/pipes/runs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vistrel/agents/config.hpp"
#include "vistrel/core/cloud_api.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/pipes/prompt.hpp"
#include "vistrel/pipes/run_output.hpp"
#include "vistrel/pipes/run_pid.hpp"
#include "vistrel/pipes/run_tokens.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::pipes {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";

boost::asio::awaitable<RunLogTime> utc_now() {
  const auto ex = co_await boost::asio::this_coro::executor;
  co_return std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now());
}

std::string rfc3339(RunLogTime t) {
  std::string quoted;
  core::json_append_datetime(quoted, t);
  return quoted.substr(1, quoted.size() - 2);
}

// The provider as the run-now log lines show it: Some("…") or None.
// Everything one agent attempt needs; the two run paths fill it.
struct Attempt {
  std::string pipe_name;
  fs::path pipes_dir;
  fs::path pipe_dir;
  agents::AgentRunArgs args;
  std::uint64_t timeout_secs = kDefaultPipeTimeoutSecs;
  std::shared_ptr<agents::AgentExecutor> executor;
  std::shared_ptr<PipeExecutionStore> store;
  std::optional<std::int64_t> execution_id;
  std::shared_ptr<AsyncLocked<RunningPids>> running_pids;
  std::shared_ptr<AsyncLocked<CurrentExecutions>> current_executions;
  std::shared_ptr<AsyncLocked<PendingRuns>> pending_runs;  // scheduled runs only
  std::shared_ptr<const OutputObserver> output_observer;
  bool scheduled = false;  // which log lines
};

struct AttemptEnd {
  PipeRunLog log;
  std::optional<std::string> error_text;  // none on success
  bool agent_finished = false;
  std::string agent_stderr;
  std::string filtered;
};

enum class AgentEnd { error, timed_out, finished };
struct LimitedRun {
  AgentEnd end = AgentEnd::error;
  agents::AgentOutput output;
  std::string error;
};

using AgentRunResult = std::expected<agents::AgentOutput, agents::AgentError>;

// At the time limit: the run is aborted and the agent's group stopped through the executor (by
// what the cell holds then); a start that slips through is stopped on the next look.
boost::asio::awaitable<void> time_limit_watch(std::shared_ptr<agents::AgentExecutor> executor, agents::PidCell cell,
                                              runtime::JoinHandle<AgentRunResult> run,
                                              std::shared_ptr<std::atomic<bool>> reached, runtime::Duration limit) {
  co_await runtime::sleep_for(limit);
  reached->store(true);
  run.abort();
  std::uint32_t stopped = 0;
  while (!run.is_finished()) {
    const std::uint32_t pid = cell ? cell->load() : 0;
    if (pid != 0 && pid != stopped) {
      executor->kill(pid);
      stopped = pid;
    }
    co_await runtime::sleep_for(std::chrono::seconds(1));
  }
}

boost::asio::awaitable<LimitedRun> run_agent_with_limit(std::shared_ptr<agents::AgentExecutor> executor,
                                                        agents::AgentRunArgs args, agents::LineSender lines,
                                                        std::uint64_t limit_secs) {
  auto cell = args.pid_cell;
  auto reached = std::make_shared<std::atomic<bool>>(false);
  auto body = executor->run_streaming(std::move(args), std::move(lines));
  auto run = runtime::spawn("pipe-agent", std::move(body));
  auto watch_body =
      time_limit_watch(executor, cell, run, reached, std::chrono::seconds(static_cast<std::int64_t>(limit_secs)));
  auto watch = runtime::spawn("pipe-time-limit", std::move(watch_body));
  auto joined = co_await run.join();
  watch.abort();
  LimitedRun out;
  if (reached->load()) {
    out.end = AgentEnd::timed_out;
  } else if (!joined) {
    out.error = joined.error().to_string();
  } else if (!*joined) {
    out.error = joined->error().to_string();
  } else {
    out.end = AgentEnd::finished;
    out.output = std::move(**joined);
  }
  co_return out;
}

boost::asio::awaitable<std::optional<std::int64_t>> open_execution(
    const std::shared_ptr<PipeExecutionStore>& store, const std::shared_ptr<AsyncLocked<CurrentExecutions>>& current,
    std::string name, std::string trigger, std::string model, std::optional<std::string> provider) {
  if (!store) co_return std::nullopt;
  auto created = co_await store->create_execution(name, std::move(trigger), std::move(model), std::move(provider));
  if (!created) {
    log::warn(kTarget, "failed to create execution row: {}", created.error().to_string());
    co_return std::nullopt;
  }
  {
    auto g = co_await current->lock();
    (*g)[name] = *created;
  }
  co_return *created;
}

// From the agent's start to the recorded outcome (execution row, scheduler state).
boost::asio::awaitable<AttemptEnd> run_attempt(Attempt a) {
  const auto cell = a.args.pid_cell;
  if (a.store && a.execution_id) (void)co_await a.store->mark_running(*a.execution_id, std::nullopt);
  auto watcher = watch_agent_pid(a.pipes_dir, a.pipe_name, a.running_pids, a.store, a.execution_id, cell);
  runtime::spawn("pipe-pid-watch", std::move(watcher)).detach();

  const RunLogTime started_at = co_await utc_now();
  auto [tx, rx] = runtime::mpsc::unbounded_channel<std::string>();
  auto forwarder = forward_agent_output(a.pipe_name, std::move(rx), a.output_observer, a.execution_id);
  runtime::spawn("pipe-output", std::move(forwarder)).detach();

  const std::string folder = a.pipe_dir.string();
  LimitedRun r = co_await run_agent_with_limit(a.executor, a.args, std::move(tx), a.timeout_secs);

  const RunLogTime finished_at = co_await utc_now();
  {
    auto g = co_await a.running_pids->lock();
    g->erase(a.pipe_name);
  }
  {
    auto g = co_await a.current_executions->lock();
    g->erase(a.pipe_name);
  }
  if (a.pending_runs) {
    auto g = co_await a.pending_runs->lock();
    g->erase(a.pipe_name);
  }
  remove_run_pid(a.pipes_dir, a.pipe_name);

  AttemptEnd end;
  end.log.pipe_name = a.pipe_name;
  end.log.started_at = started_at;
  end.log.finished_at = finished_at;
  const bool with_row = a.store && a.execution_id;
  if (r.end == AgentEnd::error) {
    if (a.scheduled) log::error(kTarget, "pipe '{}' error: {}", a.pipe_name, r.error);
    if (with_row) {
      (void)co_await a.store->finish_execution(*a.execution_id, "failed", "", r.error, std::nullopt, "crash", r.error,
                                               std::nullopt);
    }
    if (a.store) (void)co_await a.store->record_scheduler_run(a.pipe_name, false);
    end.log.stderr_text = r.error;
    end.error_text = "crash";
  } else if (r.end == AgentEnd::timed_out) {
    const std::string message = fmt::format("execution timed out after {}s", a.timeout_secs);
    if (a.scheduled) {
      log::warn(kTarget, "pipe '{}' timed out after {}s", a.pipe_name, a.timeout_secs);
    } else {
      log::warn(kTarget, "pipe '{}' timed out after {}s, killing process", a.pipe_name, a.timeout_secs);
    }
    if (with_row) {
      (void)co_await a.store->finish_execution(*a.execution_id, "timed_out", "", "", std::nullopt, "timeout", message,
                                               std::nullopt);
    }
    if (a.store) (void)co_await a.store->record_scheduler_run(a.pipe_name, false);
    end.log.stderr_text = message;
    end.error_text = "timeout";
  } else {
    const auto& out = r.output;
    end.agent_finished = true;
    end.filtered = filter_agent_output(out.stdout_text);
    end.agent_stderr = out.stderr_text;
    std::optional<PipeErrorClass> cls;
    if (!out.success) cls = classify_run_failure(out.stderr_text, end.filtered);
    const auto session = find_latest_session_file(folder);
    if (with_row) {
      std::optional<std::string> type, message;
      if (cls) {
        type = cls->error_type;
        message = cls->message;
      }
      (void)co_await a.store->finish_execution(*a.execution_id, out.success ? "completed" : "failed", end.filtered,
                                               out.stderr_text, std::nullopt, type, message, session);
    }
    if (a.store) (void)co_await a.store->record_scheduler_run(a.pipe_name, out.success);
    if (a.scheduled) {
      if (out.success) {
        log::info(kTarget, "pipe '{}' completed successfully", a.pipe_name);
      } else {
        log::warn(kTarget, "pipe '{}' failed: {}", a.pipe_name, out.stderr_text);
      }
    }
    end.log.success = out.success;
    end.log.stdout_text = end.filtered;
    end.log.stderr_text = out.stderr_text;
    if (!out.success) end.error_text = cls ? cls->error_type : std::string("unknown");
  }
  co_return end;
}

}  // namespace

boost::asio::awaitable<void> watch_agent_pid(fs::path pipes_dir, std::string pipe_name,
                                             std::shared_ptr<AsyncLocked<RunningPids>> running_pids,
                                             std::shared_ptr<PipeExecutionStore> store,
                                             std::optional<std::int64_t> execution_id, agents::PidCell cell) {
  co_await runtime::sleep_for(std::chrono::milliseconds(100));
  std::uint32_t pid = 0;
  {
    // The running map holds the cell itself: only the file and the row need the id. The run's
    // clean-up leaves the map before it deletes the file.
    auto g = co_await running_pids->lock();
    auto it = g->find(pipe_name);
    if (it == g->end() || it->second != cell) co_return;
    pid = cell ? cell->load() : 0;
    if (pid == 0) co_return;
    write_run_pid(pipes_dir, pipe_name, pid);
  }
  if (store && execution_id) (void)co_await store->mark_running(*execution_id, pid);
}

boost::asio::awaitable<void> forward_agent_output(std::string pipe_name, runtime::mpsc::Receiver<std::string> lines,
                                                  std::shared_ptr<const OutputObserver> observer,
                                                  std::optional<std::int64_t> execution_id) {
  const std::int64_t id = execution_id.value_or(0);
  while (auto line = co_await lines.recv()) {
    if (observer && *observer) (*observer)(pipe_name, id, *line);
  }
  if (observer && *observer) (*observer)(pipe_name, id, R"({"type":"pipe_done"})");
}

boost::asio::awaitable<void> run_scheduled_pipe(ScheduledRun run) {
  std::optional<runtime::SemaphorePermit> permit;
  if (!run.event_triggered && run.execution_semaphore) {
    auto p = co_await run.execution_semaphore->acquire();
    if (p) permit.emplace(std::move(*p));
  }
  auto cell = std::make_shared<std::atomic<std::uint32_t>>(0);
  {
    auto g = co_await run.running_pids->lock();
    (*g)[run.pipe_name] = cell;
  }
  write_run_pid(run.pipes_dir, run.pipe_name, 0);
  log::info(kTarget, "scheduler: running pipe '{}'", run.pipe_name);

  Attempt a;
  a.pipe_name = run.pipe_name;
  a.pipes_dir = run.pipes_dir;
  a.pipe_dir = run.pipe_dir;
  a.timeout_secs = run.timeout_secs;
  a.executor = run.executor;
  a.store = run.store;
  a.running_pids = run.running_pids;
  a.current_executions = run.current_executions;
  a.pending_runs = run.pending_runs;
  a.output_observer = run.output_observer;
  a.scheduled = true;
  a.execution_id = co_await open_execution(run.store, run.current_executions, run.pipe_name,
                                           run.event_triggered ? "event" : "scheduled", run.model, run.provider);
  a.args.prompt = run.prompt_header;
  a.args.model = run.model;
  a.args.workdir = run.pipe_dir;
  a.args.provider = run.provider;
  a.args.provider_url = run.preset_url;
  a.args.provider_api_key = run.preset_api_key;
  a.args.pid_cell = cell;
  a.args.continue_session = run.history;
  a.args.system_prompt = run.assembled_prompt;
  a.args.session_id = "pipe:" + run.pipe_name;
  AttemptEnd end = co_await run_attempt(std::move(a));

  (void)write_run_log(run.pipes_dir, run.pipe_name, end.log);
  if (end.error_text == "context_overflow") {
    auto cleared = clear_pi_session(run.pipe_dir);
    if (!cleared) {
      log::warn(kTarget, "failed to clear Pi session after context overflow for '{}': {}", run.pipe_name,
                cleared.error().to_string());
    } else {
      log::info(kTarget, "cleared Pi session for '{}' after context overflow — next run starts fresh", run.pipe_name);
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end.log.finished_at - end.log.started_at);
  const double duration_secs = static_cast<double>(ms.count()) / 1000.0;
  co_await push_recent_run_log(*run.recent_run_logs, end.log);

  events::Json data = events::Json::object();
  data["pipe_name"] = run.pipe_name;
  data["success"] = end.log.success;
  data["duration_secs"] = duration_secs;
  data["timestamp"] = rfc3339(co_await utc_now());
  (void)events::send_event("pipe_completed:" + run.pipe_name, data);
  if (run.completion_observer && *run.completion_observer) {
    (*run.completion_observer)(run.pipe_name, end.log.success, end.error_text, duration_secs);
  }
  release_pipe_token(run.permission_registry, run.pipe_token);

  if (!run.event_triggered && run.pending_runs) {
    std::size_t pending = 0;
    {
      auto g = co_await run.pending_runs->lock();
      pending = g->size();
    }
    // Spaces out agent launches while a queue remains.
    if (pending > 0) co_await runtime::sleep_for(std::chrono::seconds(5));
  }
}

boost::asio::awaitable<PipeRunResult<PipeRunLog>> run_pipe(std::shared_ptr<PipeManager> manager, std::string name,
                                                           std::string trigger_type, std::size_t start_index,
                                                           RunPipeOptions options) {
  using E = PipeRunErrorKind;
  auto fail = [](E kind, std::string message) {
    return std::unexpected(PipeRunError::make(kind, "run_pipe", std::move(message)));
  };

  // 1. The pipe.
  std::optional<PipeEntry> entry;
  {
    auto g = co_await manager->pipes->lock();
    if (auto it = g->find(name); it != g->end()) entry = it->second;
  }
  if (!entry) {
    auto why = explain_missing_pipe(manager->pipes_dir(), name);
    co_return fail(E::not_found, why.to_string());
  }
  const PipeConfig& config = entry->config;

  // 2. The agent.
  auto executor = manager->executor(config.agent);
  if (!executor) co_return fail(E::agent_not_available, fmt::format("agent '{}' not available", config.agent));
  if (!executor->is_available()) {
    co_return fail(E::agent_not_installed,
                   fmt::format("agent '{}' is not installed — run ensure_installed first", config.agent));
  }

  // 3. The running mark.
  auto cell = std::make_shared<std::atomic<std::uint32_t>>(0);
  bool already = false;
  {
    auto g = co_await manager->running_pids->lock();
    if (g->contains(name)) {
      already = true;
    } else {
      (*g)[name] = cell;
    }
  }
  if (already) {
    co_return fail(E::already_running,
                   fmt::format("pipe '{}' is already running — you may already be executing inside this pipe. Do NOT "
                               "run `vistrel pipe run` from within a pipe.",
                               name));
  }
  const fs::path& pipes_dir = manager->pipes_dir();
  // Every return before the agent starts takes the mark and the pid file back.
  auto undo = [&]() -> boost::asio::awaitable<void> {
    {
      auto g = co_await manager->running_pids->lock();
      g->erase(name);
    }
    remove_run_pid(pipes_dir, name);
  };

  // 4. The pid file: a live agent of another process, or a stale file.
  const auto pid_file = inspect_run_pid(pipes_dir, name);
  if (pid_file.pid && pid_file.live) {
    {
      auto g = co_await manager->running_pids->lock();
      g->erase(name);
    }
    co_return fail(E::already_running,
                   fmt::format("pipe '{}' is already running (pid {}) — another process is executing this pipe. Do NOT "
                               "run `vistrel pipe run` from within a pipe.",
                               name, *pid_file.pid));
  }
  if (pid_file.pid) {
    log::info(kTarget, "run_pipe: pipe '{}' has stale PID file (pid {}), cleaning up", name, *pid_file.pid);
    remove_run_pid(pipes_dir, name);
  }

  // 5.
  write_run_pid(pipes_dir, name, 0);
  const fs::path pipe_dir = pipes_dir / name;

  // 6. The preset.
  ResolvedPreset run{.model = config.model, .provider = config.provider};
  std::optional<std::string> preset_id;
  std::size_t preset_index = 0;
  bool fallback = false;
  if (config.preset.empty()) {
    auto found = co_await resolve_preset(pipes_dir, "default", options.presets);
    if (found) {
      run = *found;
      log::info(kTarget, "pipe '{}': no preset configured, using user's default preset → model={}, provider={}", name,
                run.model, option_debug_form(run.provider));
    }
  } else {
    auto chosen = manager->preset_fallback()->select(config.preset, start_index);
    if (!chosen) {
      co_await undo();
      co_return fail(E::no_presets, fmt::format("pipe '{}': no presets configured", name));
    }
    auto found = co_await resolve_preset(pipes_dir, chosen->preset_id, options.presets);
    if (!found) {
      const auto ids = list_preset_ids(pipes_dir);
      std::string list =
          ids.empty() ? std::string(kNoPresetsConfigured) : fmt::format("available presets: {}", fmt::join(ids, ", "));
      co_await undo();
      co_return fail(E::preset_not_found,
                     fmt::format("pipe '{}': preset '{}' not found in settings — {}. Set one of those in the pipe's "
                                 "`preset:` field, or create a new preset with `vistrel pipe models create {} "
                                 "--provider … --model …`, or remove the `preset:` line to use the default.",
                                 name, chosen->preset_id, list, chosen->preset_id));
    }
    run = *found;
    preset_id = chosen->preset_id;
    preset_index = chosen->index;
    fallback = true;
    log::info(kTarget, "pipe '{}': using preset '{}' → model={}, provider={}{}", name, chosen->preset_id, run.model,
              option_debug_form(run.provider),
              chosen->index != 0 ? fmt::format(" (fallback #{})", chosen->index) : std::string());
  }

  // 7. The execution row.
  Attempt a;
  a.pipe_name = name;
  a.pipes_dir = pipes_dir;
  a.pipe_dir = pipe_dir;
  a.executor = executor;
  a.store = manager->execution_store();
  a.running_pids = manager->running_pids;
  a.current_executions = manager->current_executions;
  a.output_observer = manager->output_observer();
  a.execution_id = co_await open_execution(a.store, a.current_executions, name, trigger_type, run.model, run.provider);

  // 8, 9. History and texts.
  bool history = false;
  if (auto it = config.config.find("history"); it != config.config.end())
    history = it->second.is_boolean() && it->second.get<bool>();
  const auto now = co_await utc_now();
  a.args.system_prompt = assemble_pipe_prompt(entry->prompt_body, manager->api_port(), run.prompt,
                                              manager->connections_context(), manager->has_local_api_key());
  a.args.prompt = build_pipe_context_header(config, manager->extra_context(),
                                            std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));

  // 11. The "pi" agent's files, extensions and token.
  std::optional<std::string> token;
  if (config.agent == "pi") {
    agents::PiConfigArgs pi;
    auto* as_pi = dynamic_cast<agents::PiExecutor*>(executor.get());
    pi.gateway_base_url = as_pi && !as_pi->api_url().empty() ? as_pi->api_url() : core::resolve_api_base_url() + "/v1";
    pi.provider = run.provider;
    pi.model = run.model;
    pi.provider_url = run.url;
    auto written = co_await agents::write_pi_config(pi);
    if (!written) log::warn(kTarget, "failed to pre-configure pi provider: {}", written.error().to_string());
    token = co_await prepare_pipe_permissions(pipe_dir, config, manager->permission_registry(),
                                              manager->has_local_api_key());
  }

  // 12-14. The agent.
  a.timeout_secs = config.timeout.value_or(kDefaultPipeTimeoutSecs);
  a.args.model = run.model;
  a.args.workdir = pipe_dir;
  a.args.provider = run.provider;
  a.args.provider_url = run.url;
  a.args.provider_api_key = run.api_key;
  a.args.pid_cell = cell;
  a.args.continue_session = history;
  a.args.session_id = "pipe:" + name;
  AttemptEnd end = co_await run_attempt(std::move(a));

  // 16. The breaker learns only from runs whose agent finished.
  if (preset_id && end.agent_finished) {
    if (end.log.success) {
      manager->preset_fallback()->record_success(*preset_id);
    } else {
      manager->preset_fallback()->record_failure(*preset_id, end.agent_stderr, end.filtered);
    }
  }
  // 17.
  release_pipe_token(manager->permission_registry(), token);

  // 18. Fallback.
  const std::size_t max = std::min<std::size_t>(config.preset.size(), 4);
  co_await push_recent_run_log(*manager->recent_run_logs, end.log);
  (void)write_run_log(pipes_dir, name, end.log);
  if (!end.log.success && fallback && preset_index + 1 < max) {
    const std::size_t next = preset_index + 1;
    log::info(kTarget, "pipe '{}': preset '{}' failed, immediately retrying with fallback preset '{}' (attempt {}/{})",
              name, *preset_id, config.preset[next], next + 1, max);
    co_return co_await run_pipe(std::move(manager), std::move(name), std::move(trigger_type), next, std::move(options));
  }
  co_return end.log;
}

}  // namespace vistrel::pipes
