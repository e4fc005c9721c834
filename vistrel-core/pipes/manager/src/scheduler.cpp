#include "vistrel/pipes/scheduler.hpp"

#include <map>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vistrel/agents/config.hpp"
#include "vistrel/core/cloud_api.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/prompt.hpp"
#include "vistrel/pipes/run_pid.hpp"
#include "vistrel/pipes/run_tokens.hpp"
#include "vistrel/pipes/runs.hpp"
#include "vistrel/pipes/schedule.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::pipes {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";
constexpr std::string_view kCompleted = "pipe_completed:";
constexpr std::string_view kArrow = "\u2192";

struct SnapshotEntry {
  std::string name;
  PipeConfig config;
  std::string body;
};

struct Subscriptions {
  events::EventSubscription<events::Json> meeting_started = events::subscribe_to_event("meeting_started");
  events::EventSubscription<events::Json> meeting_ended = events::subscribe_to_event("meeting_ended");
  events::EventSubscription<events::Json> workflow = events::subscribe_to_event("workflow_event");
  events::EventSubscription<events::Json> all = events::subscribe_to_all_events();
};

// What the task keeps from pass to pass.
struct SchedulerState {
  std::uint64_t generation = 0;
  std::map<std::string, runtime::SystemTime> last_run;
  std::map<std::string, runtime::Instant> chain_edges;
  std::set<std::string> triggered;
  std::shared_ptr<runtime::Semaphore> execution_semaphore = std::make_shared<runtime::Semaphore>(1);
  std::shared_ptr<AsyncLocked<PendingRuns>> pending_runs = std::make_shared<AsyncLocked<PendingRuns>>();
  runtime::Instant last_cleanup{};
};

std::vector<std::pair<std::string, events::Json>> drain(Subscriptions& subs) {
  std::vector<std::pair<std::string, events::Json>> out;
  while (auto e = subs.meeting_started.try_next()) out.emplace_back(e->name, std::move(e->data));
  while (auto e = subs.meeting_ended.try_next()) out.emplace_back(e->name, std::move(e->data));
  while (auto e = subs.workflow.try_next()) {
    std::string name = "workflow_event";
    if (e->data.is_object()) {
      if (auto it = e->data.find("event_type"); it != e->data.end() && it->is_string()) name = it->get<std::string>();
    }
    out.emplace_back(std::move(name), std::move(e->data));
  }
  while (auto e = subs.all.try_next()) {
    if (e->name.starts_with(kCompleted)) out.emplace_back(e->name, std::move(e->data));
  }
  return out;
}

boost::asio::awaitable<bool> is_running(PipeManager& m, const std::string& name) {
  auto g = co_await m.running_pids->lock();
  co_return g->contains(name);
}

boost::asio::awaitable<void> apply_trigger(PipeManager& m, SchedulerState& st, const std::string& event,
                                           const SnapshotEntry& p, runtime::Instant now) {
  const auto& trigger = p.config.trigger;
  if (!p.config.enabled || !trigger) co_return;
  if (std::find(trigger->events.begin(), trigger->events.end(), event) == trigger->events.end()) co_return;
  if (event == std::string(kCompleted) + p.name) co_return;  // never by its own completion
  if (event.size() >= 15 && event.starts_with(kCompleted)) {
    const std::string source = event.substr(kCompleted.size());
    const std::string back = p.name + std::string(kArrow) + source;
    if (st.chain_edges.contains(back)) {
      log::debug(kTarget, "scheduler: suppressing circular chain {} → {} → {}", source, p.name, source);
      co_return;
    }
    st.chain_edges[source + std::string(kArrow) + p.name] = now;
  }
  const bool running = co_await is_running(m, p.name);
  if (running) {
    log::debug(kTarget, "scheduler: event '{}' skipped pipe '{}' (already running)", event, p.name);
    co_return;
  }
  log::info(kTarget, "scheduler: event '{}' triggered pipe '{}'", event, p.name);
  st.last_run.erase(p.name);
  st.triggered.insert(p.name);
}

boost::asio::awaitable<void> consider_pipe(std::shared_ptr<PipeManager> m, SchedulerState& st, const SnapshotEntry& p,
                                           const SchedulerOptions& options) {
  const auto& c = p.config;
  if (!c.enabled) co_return;
  const bool by_event = st.triggered.contains(p.name);
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto now = runtime::clock_for(ex).system_now();
  const auto schedule = parse_pipe_schedule(c.schedule);
  if (!by_event) {
    const auto last = st.last_run.contains(p.name) ? st.last_run[p.name] : runtime::SystemTime{};
    if (!schedule_due(schedule, last, now)) co_return;
  }
  {
    auto g = co_await st.pending_runs->lock();
    if (g->contains(p.name)) co_return;
  }
  if (!c.connections.empty()) {
    if (auto checker = m->connection_checker(); checker && *checker) {
      auto missing = co_await (*checker)(c.connections);
      if (!missing.empty()) {
        log::debug(kTarget, "scheduler: pipe '{}' in setup mode (missing connections: {}), skipping", p.name, missing);
        co_return;
      }
    }
  }
  const auto pid_file = inspect_run_pid(m->pipes_dir(), p.name);
  if (pid_file.pid && pid_file.live) {
    log::debug(kTarget, "scheduler: pipe '{}' has live process {} (PID file), skipping", p.name, *pid_file.pid);
    co_return;
  }
  if (pid_file.pid) {
    log::info(kTarget, "scheduler: pipe '{}' has stale PID file (pid {}), cleaning up", p.name, *pid_file.pid);
    remove_run_pid(m->pipes_dir(), p.name);
  }
  auto executor = m->executor(c.agent);
  if (!executor) {
    log::warn(kTarget, "pipe '{}': agent '{}' not registered", p.name, c.agent);
    co_return;
  }
  if (!executor->is_available()) {
    log::debug(kTarget, "pipe '{}': agent '{}' not available yet", p.name, c.agent);
    co_return;
  }
  log::info(kTarget, "scheduler: queuing pipe '{}' ({})", p.name, by_event ? "event" : "scheduled");
  st.last_run[p.name] = now;
  if (std::holds_alternative<PipeSchedule::At>(schedule.value)) {
    auto saved = co_await save_local_override(m->pipes_dir(), p.name, false);
    if (!saved) {
      log::warn(kTarget, "scheduler: failed to auto-disable one-off pipe '{}': {}", p.name, saved.error().to_string());
    } else {
      log::info(kTarget, "scheduler: one-off pipe '{}' fired, auto-disabled", p.name);
    }
  }
  {
    auto g = co_await st.pending_runs->lock();
    g->insert(p.name);
  }

  ResolvedPreset chosen{.model = c.model, .provider = c.provider};
  const std::string preset_id = c.preset.empty() ? "default" : c.preset.front();
  if (auto preset = co_await resolve_preset(m->pipes_dir(), preset_id, options.presets)) {
    chosen = *preset;
    if (c.preset.empty()) {
      log::info(kTarget,
                "scheduler: pipe '{}' has no preset configured, using user's default preset → model={}, provider={}",
                p.name, chosen.model, option_debug_form(chosen.provider));
    } else {
      log::info(kTarget, "scheduler: pipe '{}' using preset '{}' → model={}, provider={}", p.name, preset_id,
                chosen.model, option_debug_form(chosen.provider));
    }
  }

  const fs::path pipe_dir = m->pipes_dir() / p.name;
  std::optional<std::string> token;
  if (c.agent == "pi") {
    agents::PiConfigArgs pi;
    auto* as_pi = dynamic_cast<agents::PiExecutor*>(executor.get());
    pi.gateway_base_url = as_pi && !as_pi->api_url().empty() ? as_pi->api_url() : core::resolve_api_base_url() + "/v1";
    pi.api_key = executor->user_token();
    pi.provider = chosen.provider;
    pi.model = chosen.model;
    pi.provider_url = chosen.url;
    auto written = co_await agents::write_pi_config(pi);
    if (!written) log::warn(kTarget, "scheduler: failed to pre-configure pi provider: {}", written.error().to_string());
    token = co_await prepare_pipe_permissions(pipe_dir, c, m->permission_registry(), m->has_local_api_key());
  }

  ScheduledRun run;
  run.pipe_name = p.name;
  run.pipes_dir = m->pipes_dir();
  run.pipe_dir = pipe_dir;
  run.model = chosen.model;
  run.provider = chosen.provider;
  run.preset_url = chosen.url;
  run.preset_api_key = chosen.api_key;
  run.prompt_header = build_pipe_context_header(c, m->extra_context(), now);
  run.assembled_prompt =
      assemble_pipe_prompt(p.body, m->api_port(), chosen.prompt, m->connections_context(), m->has_local_api_key());
  run.timeout_secs = c.timeout.value_or(kDefaultPipeTimeoutSecs);
  run.event_triggered = by_event;
  if (auto it = c.config.find("history"); it != c.config.end())
    run.history = it->second.is_boolean() && it->second.get<bool>();
  run.pipe_token = token;
  run.execution_semaphore = st.execution_semaphore;
  run.running_pids = m->running_pids;
  run.current_executions = m->current_executions;
  run.pending_runs = st.pending_runs;
  run.recent_run_logs = m->recent_run_logs;
  run.executor = executor;
  run.store = m->execution_store();
  run.output_observer = m->output_observer();
  run.completion_observer = m->completion_observer();
  run.permission_registry = m->permission_registry();
  auto task = run_scheduled_pipe(std::move(run));
  runtime::spawn("pipe-run:" + p.name, std::move(task)).detach();
}

boost::asio::awaitable<void> one_pass(std::shared_ptr<PipeManager> m, SchedulerState& st, Subscriptions& subs,
                                      const SchedulerOptions& options) {
  std::vector<SnapshotEntry> snapshot;
  {
    auto g = co_await m->pipes->lock();
    snapshot.reserve(g->size());
    for (const auto& [name, e] : *g) snapshot.push_back({name, e.config, e.prompt_body});
  }
  const auto events_now = drain(subs);
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto mono = runtime::clock_for(ex).now();
  std::erase_if(st.chain_edges, [&](const auto& kv) { return mono - kv.second >= std::chrono::seconds(60); });
  for (const auto& [name, data] : events_now) {
    for (const auto& p : snapshot) co_await apply_trigger(*m, st, name, p, mono);
  }
  for (const auto& p : snapshot) co_await consider_pipe(m, st, p, options);
  if (mono - st.last_cleanup >= std::chrono::seconds(86400)) {
    if (auto store = m->execution_store()) {
      auto deleted = co_await store->prune_executions(50);
      if (!deleted) {
        log::warn(kTarget, "scheduler cleanup failed: {}", deleted.error().to_string());
      } else if (*deleted > 0) {
        log::info(kTarget, "scheduler cleanup: deleted {} old executions", *deleted);
      }
    }
    st.last_cleanup = mono;
  }
}

}  // namespace

boost::asio::awaitable<void> pipe_scheduler_loop(std::weak_ptr<PipeManager> weak, std::uint64_t generation,
                                                 runtime::watch::Receiver<bool> shutdown, SchedulerOptions options) {
  log::info(kTarget, "pipe scheduler started (generation {})", generation);
  SchedulerState st;
  st.generation = generation;
  const auto ex = co_await boost::asio::this_coro::executor;
  st.last_cleanup = runtime::clock_for(ex).now();
  std::shared_ptr<std::atomic<std::uint64_t>> counter;
  if (auto m = weak.lock()) {
    counter = m->scheduler_generation;
    if (auto store = m->execution_store()) {
      std::vector<std::string> names;
      {
        auto g = co_await m->pipes->lock();
        for (const auto& [name, e] : *g) names.push_back(name);
      }
      for (const auto& name : names) {
        auto state = co_await store->get_scheduler_state(name);
        if (state && *state && (*state)->last_run_at) st.last_run[name] = *(*state)->last_run_at;
      }
    }
  }
  if (!counter) co_return;
  Subscriptions subs;
  for (;;) {
    if (shutdown.borrow()) {
      log::info(kTarget, "pipe scheduler shutting down (generation {})", generation);
      log::info(kTarget, "pipe scheduler exited (generation {})", generation);
      co_return;
    }
    const auto current = counter->load();
    if (current != generation) {
      log::warn(kTarget, "pipe scheduler generation mismatch ({} != {}), exiting stale scheduler", generation, current);
      log::info(kTarget, "pipe scheduler exited (generation {})", generation);
      co_return;
    }
    {
      auto m = weak.lock();
      if (!m) co_return;
      co_await one_pass(m, st, subs, options);
    }
    auto woke = co_await runtime::timeout(kSchedulerPeriod, shutdown.changed());
    st.triggered.clear();
    if (woke && *woke && shutdown.borrow()) {
      log::info(kTarget, "pipe scheduler exited (generation {})", generation);
      co_return;
    }
  }
}

boost::asio::awaitable<void> run_scheduler_pass(std::shared_ptr<PipeManager> manager, SchedulerOptions options) {
  SchedulerState st;
  Subscriptions subs;
  const auto ex = co_await boost::asio::this_coro::executor;
  st.last_cleanup = runtime::clock_for(ex).now();
  co_await one_pass(std::move(manager), st, subs, options);
}

void start_scheduler(const std::shared_ptr<PipeManager>& manager, SchedulerOptions options) {
  auto [tx, rx] = runtime::watch::channel<bool>(false);
  const std::uint64_t generation = manager->scheduler_generation->fetch_add(1) + 1;
  auto loop = pipe_scheduler_loop(manager, generation, std::move(rx), std::move(options));
  auto task = runtime::spawn("pipe-scheduler", std::move(loop));
  manager->attach_scheduler(std::move(tx), std::move(task));
}

}  // namespace vistrel::pipes
