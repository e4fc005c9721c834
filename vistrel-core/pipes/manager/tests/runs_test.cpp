// The run paths end to end: PiExecutor over fake-pi, the in-memory execution store, a virtual
// runtime clock. Outcomes, the pid file, the end marker and completion event, tokens, and the
// run-now fallback between presets.
#include "vistrel/pipes/runs.hpp"

#include <atomic>
#include <csignal>
#include <thread>

#include <date/date.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/run_pid.hpp"
#include "vistrel/pipes/scheduler.hpp"
#include "vistrel/pipes/testing/memory_execution_store.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "runs_support.hpp"

namespace vp = vistrel::pipes;
namespace va = vistrel::agents;
namespace vt = vistrel::agents::testing;
namespace vr = vistrel::runtime;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace pipes_runs_suite {

using pipes_runs_test::mode_of;
using pipes_runs_test::read_text;
using pipes_runs_test::write_text;

const std::string kDelta = R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"}})";
const std::string kEnd = R"({"type":"agent_end"})";

class Runs : public pipes_runs_test::StubSuite {
 protected:
  void SetUp() override {
    make_home();
    clock_ = std::make_shared<vr::VirtualClock>();
    rt_ = std::move(*vr::Runtime::create({.worker_threads = 2, .blocking_threads = 8, .clock = clock_}));
    store_ = std::make_shared<vp::testing::MemoryExecutionStore>([c = clock_] { return c->system_now(); });
    executor_ = va::pi_executor_new(std::nullopt, vt::fake_options(stub_->gateway()));
    manager_ = vp::pipe_manager_new(pipes_, {{"pi", executor_}}, store_, 3030, {.clock = clock_});
    registry_ = std::make_shared<vistrel::engine::PipeTokenRegistry>();
    manager_->set_permission_registry(registry_);
    stub_->script(json::array({"ok"}));
  }
  void TearDown() override {
    manager_.reset();
    rt_.reset();
  }

  fs::path write_pipe(const std::string& name, const std::string& front, const json& steps) {
    return write_pipe_as(name, "schedule: manual\n" + front, steps);
  }
  // The front matter exactly as given.
  fs::path write_pipe_as(const std::string& name, const std::string& front, const json& steps) {
    const auto dir = pipes_ / name;
    fs::create_directories(dir);
    write_text(dir / "pipe.md", "---\n" + front + "---\n\nSummarise the morning.\n");
    vt::write_script(dir, steps);
    return dir;
  }
  void write_presets(const json& presets) {
    write_text(home_->data / "store.bin", json{{"settings", {{"aiPresets", presets}}}}.dump());
  }
  void load() { ASSERT_TRUE(rt_->block_on(manager_->load_pipes()).has_value()); }

  // Runs the task; once the pipe's agent has started, the virtual clock moves `step` every 2 ms
  // of real time (time limits and rate-limit waits pass quickly, but never before the start).
  template <class T>
  T drive(boost::asio::awaitable<T> task, const fs::path& dir, vr::Duration step = 1s) {
    auto handle = vr::spawn(rt_->executor(), "test", std::move(task));
    for (int i = 0; i < 20000 && !handle.is_finished(); ++i) {
      if (fs::exists(dir / ".fake-pi/attempt-1.json")) clock_->advance(step);
      std::this_thread::sleep_for(2ms);
    }
    auto r = rt_->block_on(handle.join());
    EXPECT_TRUE(r.has_value() && r->has_value());
    if constexpr (!std::is_void_v<T>) return std::move(**r);
  }
  vp::PipeRunResult<vp::PipeRunLog> run_now(const std::string& name) {
    return drive(vp::run_pipe(manager_, name, "manual", 0), pipes_ / name);
  }
  std::vector<vp::PipeExecution> rows(const std::string& name) {
    auto r = rt_->block_on(store_->list_executions(name, 100));
    return r && *r ? **r : std::vector<vp::PipeExecution>{};
  }
  template <class T>
  T locked(std::shared_ptr<vp::AsyncLocked<T>> m) {
    return *rt_->block_on([m]() -> boost::asio::awaitable<T> {
      auto g = co_await m->lock();
      co_return *g;
    }());
  }
  void expect_nothing_left(const std::string& name) {
    EXPECT_TRUE(locked(manager_->running_pids).empty());
    EXPECT_TRUE(locked(manager_->current_executions).empty());
    EXPECT_FALSE(fs::exists(pipes_ / name / "run.pid"));
  }
  int attempts(const std::string& name) { return vt::attempts_started(pipes_ / name); }
  bool idle() { return locked(manager_->running_pids).empty(); }
  // Moves the clock 100 ms every 2 ms until `done` (runs end, permits come back, passes happen).
  bool pump(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      clock_->advance(100ms);
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }
  void start_scheduler() {
    rt_->block_on([m = manager_]() -> boost::asio::awaitable<void> {
      vp::start_scheduler(m);
      co_return;
    }());
  }
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return done();
  }

  std::shared_ptr<vr::VirtualClock> clock_;
  std::unique_ptr<vr::Runtime> rt_;
  std::shared_ptr<vp::testing::MemoryExecutionStore> store_;
  std::shared_ptr<va::PiExecutor> executor_;
  std::shared_ptr<vp::PipeManager> manager_;
  std::shared_ptr<vistrel::engine::PipeTokenRegistry> registry_;
};

TEST_F(Runs, RunNowOutcomes) {
  struct Case {
    std::string name, front;
    json steps;
    std::string status;
    std::optional<std::string> error_type, error_message;
    bool success;
    std::string log_stdout, log_stderr;
  };
  const Case cases[] = {
      {"ok", "", json::array({{{"stdout", kDelta + "\n" + kEnd + "\n"}}}), "completed", {}, {}, true, kEnd, ""},
      // The executor retries the rate limit (on the runtime clock), then gives up.
      {"limited", "", json::array({{{"stderr", "HTTP 429 Too Many Requests"}, {"exit", 1}}}), "failed", "rate_limited",
       "rate limited by LLM provider", false, "", "HTTP 429 Too Many Requests"},
      {"unknown", "", json::array({{{"stderr", "boom"}, {"exit", 2}}}), "failed", {}, {}, false, "", "boom"},
      {"hang", "timeout: 30\n", json::array({{{"hang", true}}}), "timed_out", "timeout",
       "execution timed out after 30s", false, "", "execution timed out after 30s"},
  };
  for (const auto& c : cases) write_pipe(c.name, c.front, c.steps);
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_now(c.name);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->stdout_text, c.log_stdout);
    EXPECT_NE(r->stderr_text.find(c.log_stderr), std::string::npos) << r->stderr_text;
    const auto row = rows(c.name);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].status, c.status);
    EXPECT_EQ(row[0].trigger_type, "manual");
    EXPECT_EQ(row[0].error_type, c.error_type);
    EXPECT_EQ(row[0].error_message, c.error_message);
    expect_nothing_left(c.name);
    // One log file per run, the ring holds the record.
    EXPECT_EQ(std::distance(fs::directory_iterator(pipes_ / c.name / "logs"), fs::directory_iterator{}), 1);
    EXPECT_EQ(locked(manager_->recent_run_logs).at(c.name).back(), *r);
  }
  // The hung agent's group is gone.
  const auto hung = vt::read_record(pipes_ / "hang", 1)["pid"].get<pid_t>();
  EXPECT_TRUE(eventually([&] { return ::kill(-hung, 0) != 0; }));
  // Every token was released.
  EXPECT_TRUE(eventually([&] { return registry_->size() == 0; }));
}

TEST_F(Runs, AgentThatCannotStartIsACrash) {
  const auto dir = write_pipe("c", "", json::array({json::object()}));
  const auto broken = home_->home / "not-executable";
  write_text(broken, "#!/bin/sh\n");
  auto options = vt::fake_options(stub_->gateway());
  options.location.pi_path = broken;
  manager_ = vp::pipe_manager_new(pipes_, {{"pi", va::pi_executor_new(std::nullopt, options)}}, store_, 3030,
                                  {.clock = clock_});
  load();
  auto r = run_now("c");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->stdout_text, "");
  const auto row = rows("c");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].status, "failed");
  EXPECT_EQ(row[0].error_type, "crash");
  EXPECT_EQ(row[0].error_message, r->stderr_text);
  expect_nothing_left("c");
}

TEST_F(Runs, ScheduledRunPidFileEventAndEndMarker) {
  vistrel::testing::ScopedLogCapture logs;
  const auto dir = write_pipe("s", "", json::array({{{"stdout", kEnd + "\n"}, {"hang", true}}}));
  load();
  auto completed = vistrel::events::subscribe_to_event("pipe_completed:s");
  auto lines = std::make_shared<std::vector<std::string>>();
  auto lines_mutex = std::make_shared<std::mutex>();
  manager_->set_output_observer(std::make_shared<const vp::OutputObserver>(
      [lines, lines_mutex](const std::string& pipe, std::int64_t id, const std::string& line) {
        std::lock_guard lk(*lines_mutex);
        lines->push_back(pipe + "#" + std::to_string(id) + " " + line);
      }));
  std::atomic<int> observed{0};
  std::optional<std::string> observed_error;
  auto observer = std::make_shared<const vp::CompletionObserver>(
      [&](const std::string&, bool success, const std::optional<std::string>& error, double) {
        EXPECT_FALSE(success);
        observed_error = error;
        ++observed;
      });

  vp::ScheduledRun run;
  run.pipe_name = "s";
  run.pipes_dir = pipes_;
  run.pipe_dir = dir;
  run.model = "m";
  run.provider = "ollama";
  run.prompt_header = "header";
  run.assembled_prompt = "prompt";
  run.execution_semaphore = std::make_shared<vr::Semaphore>(1);
  run.running_pids = manager_->running_pids;
  run.current_executions = manager_->current_executions;
  run.pending_runs = std::make_shared<vp::AsyncLocked<vp::PendingRuns>>();
  run.recent_run_logs = manager_->recent_run_logs;
  run.executor = executor_;
  run.store = store_;
  run.output_observer = manager_->output_observer();
  run.completion_observer = observer;
  run.permission_registry = registry_;
  auto handle = vr::spawn(rt_->executor(), "run", vp::run_scheduled_pipe(run));

  // Registered: "0" until the watcher's look 100 ms in.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / ".fake-pi/attempt-1.json"); }));
  const auto pid = vt::read_record(dir, 1)["pid"].get<std::uint32_t>();
  EXPECT_EQ(read_text(dir / "run.pid"), "0");
  EXPECT_EQ(locked(manager_->running_pids).at("s")->load(), pid);
  clock_->advance(100ms);
  ASSERT_TRUE(eventually([&] { return read_text(dir / "run.pid") == std::to_string(pid); }));
  EXPECT_TRUE(vp::inspect_run_pid(pipes_, "s").live);
  ASSERT_TRUE(eventually([&] { return rows("s").at(0).pid == pid; }));
  // The default limit of 600 s on the runtime clock.
  clock_->advance(599s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handle.is_finished());
  for (int i = 0; i < 2000 && !handle.is_finished(); ++i) {
    clock_->advance(1s);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(rt_->block_on(handle.join()).has_value());

  EXPECT_FALSE(fs::exists(dir / "run.pid"));
  EXPECT_TRUE(eventually([&] { return ::kill(-static_cast<pid_t>(pid), 0) != 0; }));
  const auto row = rows("s").at(0);
  EXPECT_EQ(row.status, "timed_out");
  EXPECT_EQ(row.trigger_type, "scheduled");
  EXPECT_EQ(row.error_message, "execution timed out after 600s");
  EXPECT_EQ(observed.load(), 1);
  EXPECT_EQ(observed_error, "timeout");
  EXPECT_EQ(logs->count("pipe 's' timed out after 600s"), 1u);
  // One completion event, members in order; the end marker once, after every line.
  auto ev = completed.try_next();
  ASSERT_TRUE(ev.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : ev->data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pipe_name", "success", "duration_secs", "timestamp"}));
  EXPECT_EQ(ev->data["success"], false);
  EXPECT_FALSE(completed.try_next().has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(*lines_mutex);
    return !lines->empty() && lines->back().ends_with(R"({"type":"pipe_done"})");
  }));
  {
    std::lock_guard lk(*lines_mutex);
    const std::string prefix = "s#" + std::to_string(row.id) + " ";
    EXPECT_EQ(*lines, (std::vector<std::string>{prefix + kEnd, prefix + R"({"type":"pipe_done"})"}));
  }
  expect_nothing_left("s");
  EXPECT_TRUE(locked(run.pending_runs).empty());
}

TEST_F(Runs, SigtermIgnoredIsKilledAfterFiveSeconds) {
  vistrel::testing::ScopedLogCapture logs;
  const auto dir = write_pipe("stubborn", "timeout: 1\n", json::array({{{"ignore_term", true}, {"hang", true}}}));
  load();
  auto r = run_now("stubborn");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(rows("stubborn").at(0).status, "timed_out");
  const auto pid = vt::read_record(dir, 1)["pid"].get<pid_t>();
  EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0; }, 15s));
  EXPECT_EQ(logs->count(fmt::format("process group {} did not exit after SIGTERM, sending SIGKILL", pid)), 1u);
}

TEST_F(Runs, FallbackFromAToBOpensABreaker) {
  vistrel::testing::ScopedLogCapture logs;
  write_presets(json::parse(R"([{"id":"A","model":"m-a","provider":"native-ollama"},
                                {"id":"B","model":"m-b","provider":"native-ollama"},
                                {"id":"C","model":"m-c","provider":"native-ollama"}])"));
  write_pipe("fb", "preset:\n  - A\n  - B\n  - C\n",
             json::array({{{"stderr", "503 service unavailable"}, {"exit", 1}}, {{"stdout", kEnd + "\n"}}}));
  load();
  auto r = run_now("fb");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success);
  EXPECT_EQ(logs->count("pipe 'fb': preset 'A' failed, immediately retrying with fallback preset 'B' (attempt 2/3)"),
            1u);
  const auto row = rows("fb");
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[1].status, "failed");
  EXPECT_EQ(row[1].model, "m-a");
  EXPECT_EQ(row[0].status, "completed");
  EXPECT_EQ(row[0].model, "m-b");
  // A's breaker is open, on disk too.
  const auto state = json::parse(read_text(home_->data / "ai_preset_fallback.json"));
  EXPECT_EQ(state["presets"]["A"]["state"], "open");
  EXPECT_EQ(state["presets"]["A"]["reason"], "provider_error");
  EXPECT_EQ(state["presets"]["B"]["state"], "closed");
  // The next call starts with B.
  auto again = run_now("fb");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(logs->count("pipe 'fb': using preset 'B' → model=m-b, provider=Some(\"ollama\") (fallback #1)"), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(pipes_ / "fb" / "logs"), fs::directory_iterator{}), 3);
}

TEST_F(Runs, FivePresetsGiveFourAttempts) {
  json presets = json::array();
  for (const char* id : {"p1", "p2", "p3", "p4", "p5"})
    presets.push_back({{"id", id}, {"model", id}, {"provider", "native-ollama"}});
  write_presets(presets);
  write_pipe("five", "preset: [p1, p2, p3, p4, p5]\n",
             json::array({{{"stderr", "503 service unavailable"}, {"exit", 1}}}));
  load();
  auto r = run_now("five");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->success);
  const auto row = rows("five");
  ASSERT_EQ(row.size(), 4u);
  EXPECT_EQ(row[0].model, "p4");  // the fourth attempt's record is the result
  EXPECT_EQ(vt::attempts_started(pipes_ / "five"), 4);
  expect_nothing_left("five");
}

TEST_F(Runs, RefusalsBeforeTheRunLeaveNothing) {
  write_presets(json::parse(R"([{"id":"chat","model":"m","provider":"native-ollama"}])"));
  write_pipe("missing-preset", "preset: [nope]\n", json::array({json::object()}));
  write_pipe("busy", "", json::array({json::object()}));
  write_pipe("stale", "", json::array({{{"stdout", kEnd + "\n"}}}));
  write_pipe("other-agent", "agent: claude\n", json::array({json::object()}));
  load();

  auto r = run_now("missing-preset");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "pipe 'missing-preset': preset 'nope' not found in settings — available presets: chat. Set one of those in "
            "the pipe's `preset:` field, or create a new preset with `vistrel pipe models create nope --provider … "
            "--model …`, or remove the `preset:` line to use the default.");
  expect_nothing_left("missing-preset");
  EXPECT_TRUE(rows("missing-preset").empty());

  EXPECT_EQ(run_now("other-agent").error().message, "agent 'claude' not available");
  EXPECT_EQ(run_now("ghost").error().kind, vp::PipeRunErrorKind::not_found);

  // A live agent of another process (a session leader recorded with its identity).
  auto other = vistrel::core::spawn(vistrel::core::Command("/bin/sleep").arg("30").new_session(true));
  ASSERT_TRUE(other.has_value());
  vp::write_run_pid(pipes_, "busy", static_cast<std::uint32_t>(other->pid()));
  EXPECT_EQ(run_now("busy").error().message,
            fmt::format("pipe 'busy' is already running (pid {}) — another process is executing this pipe. Do NOT run "
                        "`vistrel pipe run` from within a pipe.",
                        other->pid()));
  EXPECT_TRUE(locked(manager_->running_pids).empty());
  other->kill();
  (void)other->wait();

  // A "0" left by an earlier run is stale: the run goes ahead.
  vistrel::testing::ScopedLogCapture logs;
  write_text(pipes_ / "stale" / "run.pid", "0");
  auto ok = run_now("stale");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(logs->count("run_pipe: pipe 'stale' has stale PID file (pid 0), cleaning up"), 1u);
}

TEST_F(Runs, TheAgentHoldsTheTokenNeverTheMasterKey) {
  manager_->set_local_api_key("vl-masterkeymasterkeymasterkey0000");
  ::setenv("VISTREL_API_KEY", "vl-masterkeymasterkeymasterkey0000", 1);
  const auto dir = write_pipe("env", "permissions: reader\n", json::array({{{"stdout", kEnd + "\n"}}}));
  load();
  auto r = run_now("env");
  ::unsetenv("VISTREL_API_KEY");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->success) << r->stderr_text;
  const auto token = vp::read_pipe_permissions_file(dir)->pipe_token.value();
  const auto env = vt::read_record(dir, 1)["env"];
  EXPECT_EQ(env["VISTREL_LOCAL_API_KEY"], token);
  EXPECT_EQ(env.dump().find("vl-masterkey"), std::string::npos);
  // The prompt names the variable, never a value.
  const auto argv = vt::read_record(dir, 1)["argv"].dump();
  EXPECT_NE(argv.find("$VISTREL_LOCAL_API_KEY"), std::string::npos);
  EXPECT_EQ(argv.find(token), std::string::npos);
  for (const char* f : {"models.json", "auth.json"}) {
    const auto p = home_->home / ".pi/agent" / f;
    if (fs::exists(p)) {
      EXPECT_EQ(mode_of(p), 0600u) << f;
    }
  }
  EXPECT_TRUE(fs::exists(home_->home / ".pi/agent/models.json"));
  EXPECT_TRUE(eventually([&] { return registry_->lookup(token) == nullptr; }));
}

// The scheduler over a table of pipes on the virtual clock: what each pass starts, and what it
// leaves alone.
TEST_F(Runs, SchedulerPasses) {
  vistrel::testing::ScopedLogCapture logs;
  const auto t0 = clock_->system_now();
  const json ok = json::array({{{"stdout", kEnd + "\n"}}});
  const auto pipe = [&](const std::string& name, const std::string& front) { write_pipe_as(name, front, ok); };
  const auto events = [](const std::string& list) { return "trigger:\n  events: [" + list + "]\n"; };
  pipe("hourly", "schedule: every 1h\n");
  pipe("stale", "schedule: every 1h\n");
  write_text(pipes_ / "stale" / "run.pid", "0");
  pipe("ghost", "schedule: every 1h\nagent: nope\n");
  pipe("once", "schedule: at " + date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t0)) + "\n");
  pipe("meet", events("meeting_started"));
  pipe("meetoff", "enabled: false\n" + events("meeting_started"));
  pipe("mail", events("email_sent"));
  pipe("wf", events("workflow_event"));
  pipe("chainA", events("pipe_completed:chainB"));
  pipe("chainB", events("pipe_completed:chainA"));
  pipe("self", events("pipe_completed:self"));
  load();
  // First pass, at t0: the due schedules, in table order; nothing else.
  start_scheduler();
  ASSERT_TRUE(eventually([&] {
    return logs->contains("scheduler: queuing pipe 'stale' (scheduled)") &&
           logs->contains("scheduler: queuing pipe 'hourly' (scheduled)") &&
           logs->contains("scheduler: one-off pipe 'once' fired, auto-disabled") &&
           logs->contains("pipe 'ghost': agent 'nope' not registered");
  }));
  EXPECT_EQ(logs->count("scheduler: pipe 'stale' has stale PID file (pid 0), cleaning up"), 1u);
  EXPECT_EQ(logs->count(vistrel::log::Level::warn, "pipe 'ghost': agent 'nope' not registered"), 1u);
  EXPECT_EQ(logs->count("scheduler: one-off pipe 'once' fired, auto-disabled"), 1u);
  ASSERT_TRUE(
      pump([&] { return attempts("hourly") == 1 && attempts("once") == 1 && attempts("stale") == 1 && idle(); }));
  for (const auto* name : {"ghost", "meet", "meetoff", "mail", "wf", "chainA", "chainB", "self"}) {
    EXPECT_EQ(attempts(name), 0) << name;
  }

  // 59 minutes on: not due. 60: the two hourly pipes again, one after the other; the one-off
  // stays off although the table still shows it enabled; the unknown agent warns every pass.
  clock_->advance(t0 + 59min - clock_->system_now());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(attempts("hourly"), 1);
  clock_->advance(60s);
  ASSERT_TRUE(pump([&] { return attempts("hourly") == 2 && attempts("stale") == 2 && idle(); }));
  EXPECT_EQ(attempts("once"), 1);
  EXPECT_GE(logs->count("pipe 'ghost': agent 'nope' not registered"), 3u);
  {
    auto table = locked(manager_->pipes);
    EXPECT_TRUE(table.at("once").config.enabled);
  }

  // Events: a meeting starts enabled listeners only; a workflow event goes by its event_type.
  ASSERT_TRUE(vistrel::events::send_event("meeting_started", json{{"id", 1}}).has_value());
  ASSERT_TRUE(vistrel::events::send_event("workflow_event", json{{"event_type", "email_sent"}}).has_value());
  ASSERT_TRUE(pump([&] { return attempts("meet") == 1 && attempts("mail") == 1 && idle(); }));
  EXPECT_EQ(logs->count("scheduler: event 'meeting_started' triggered pipe 'meet'"), 1u);
  EXPECT_EQ(attempts("meetoff"), 0);
  EXPECT_EQ(attempts("wf"), 0);
  ASSERT_TRUE(vistrel::events::send_event("workflow_event", json{{"kind", "x"}}).has_value());
  ASSERT_TRUE(pump([&] { return attempts("wf") == 1 && idle(); }));
  EXPECT_EQ(attempts("mail"), 1);

  // Completion chains: chainA's completion starts chainB, whose own completion does not start
  // chainA back within 60 s; a pipe is never started by its own completion.
  ASSERT_TRUE(vistrel::events::send_event("pipe_completed:chainA", json{{"success", true}}).has_value());
  ASSERT_TRUE(vistrel::events::send_event("pipe_completed:self", json{{"success", true}}).has_value());
  ASSERT_TRUE(pump([&] {
    return attempts("chainB") == 1 && idle() &&
           logs->contains("scheduler: suppressing circular chain chainB \u2192 chainA \u2192 chainB");
  }));
  EXPECT_EQ(attempts("chainA"), 0);
  EXPECT_EQ(attempts("self"), 0);

  // A second start leaves one task: one meeting starts "meet" once. After the stop, none.
  start_scheduler();
  ASSERT_TRUE(eventually([&] { return logs->contains("pipe scheduler started (generation 2)"); }));
  ASSERT_TRUE(eventually([&] {
    return logs->contains("pipe scheduler generation mismatch (1 != 2), exiting stale scheduler") &&
           logs->contains("pipe scheduler exited (generation 1)");
  })) << logs->dump();
  std::this_thread::sleep_for(300ms);  // its subscriptions follow the start line
  ASSERT_TRUE(vistrel::events::send_event("meeting_started", json{{"id", 2}}).has_value());
  ASSERT_TRUE(pump([&] { return attempts("meet") == 2 && idle(); }));
  clock_->advance(60s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(attempts("meet"), 2);
  // The shutdown waits for the task, which ends by itself on the signal.
  ASSERT_TRUE(rt_->block_on(manager_->shutdown_scheduler()).has_value());
  EXPECT_TRUE(logs->contains("pipe scheduler exited (generation 2)")) << logs->dump();
  EXPECT_FALSE(logs->contains("did not stop within"));
  ASSERT_TRUE(vistrel::events::send_event("meeting_started", json{{"id", 3}}).has_value());
  clock_->advance(60s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(attempts("meet"), 2);
}

// Schedule runs take turns on one permit with a 5 s hold between them while others wait; an
// event run does not queue; a pipe whose run.pid names a live agent waits until it is gone.
TEST_F(Runs, SchedulerQueueAndLivePidFile) {
  vistrel::testing::ScopedLogCapture logs;
  const json hang = json::array({{{"hang", true}}});
  write_pipe_as("q1", "schedule: every 1h\n", hang);
  write_pipe_as("q2", "schedule: every 1h\n", hang);
  write_pipe_as("ev", "trigger:\n  events: [meeting_started]\n", json::array({{{"stdout", kEnd + "\n"}}}));
  write_pipe_as("busy", "schedule: every 1h\n", json::array({{{"stdout", kEnd + "\n"}}}));
  auto holder = vistrel::core::spawn(vistrel::core::Command("/bin/sleep").arg("60").new_session(true));
  ASSERT_TRUE(holder.has_value());
  vp::write_run_pid(pipes_, "busy", static_cast<std::uint32_t>(holder->pid()));
  load();
  start_scheduler();
  const std::string busy_line =
      "scheduler: pipe 'busy' has live process " + std::to_string(holder->pid()) + " (PID file), skipping";

  // One of the two is running; the other waits for the permit.
  ASSERT_TRUE(eventually([&] { return attempts("q1") + attempts("q2") == 1; }));
  const std::string first = attempts("q1") == 1 ? "q1" : "q2", second = first == "q1" ? "q2" : "q1";
  ASSERT_TRUE(eventually([&] { return fs::exists(pipes_ / first / ".fake-pi/attempt-1.json"); }));
  EXPECT_EQ(logs->count(busy_line), 1u);
  // A meeting starts: its pipe runs beside the schedule run at the next pass.
  ASSERT_TRUE(vistrel::events::send_event("meeting_started", json{{"id", 1}}).has_value());
  clock_->advance(30s);
  ASSERT_TRUE(eventually([&] { return attempts("ev") == 1; }));
  EXPECT_EQ(attempts(second), 0);
  EXPECT_GE(logs->count(busy_line), 2u);
  EXPECT_EQ(attempts("busy"), 0);

  // The live pid ends: the next pass cleans up and queues "busy" behind the second.
  holder->kill();
  (void)holder->wait();
  clock_->advance(30s);
  ASSERT_TRUE(eventually([&] { return logs->contains("scheduler: pipe 'busy' has stale PID file"); }));

  // The first ends; the second starts only after the hold.
  const auto first_pid = vt::read_record(pipes_ / first, 1)["pid"].get<int>();
  ASSERT_EQ(::kill(-first_pid, SIGKILL), 0);
  ASSERT_TRUE(pump([&] { return !locked(manager_->running_pids).contains(first); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts(second), 0);
  clock_->advance(3s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(attempts(second), 0);
  clock_->advance(3s);
  ASSERT_TRUE(eventually([&] { return attempts(second) == 1; }));
  ASSERT_TRUE(eventually([&] { return fs::exists(pipes_ / second / ".fake-pi/attempt-1.json"); }));
  EXPECT_EQ(attempts("busy"), 0);
  const auto second_pid = vt::read_record(pipes_ / second, 1)["pid"].get<int>();
  ASSERT_EQ(::kill(-second_pid, SIGKILL), 0);
  // "busy" follows, after its own hold.
  ASSERT_TRUE(pump([&] { return attempts("busy") == 1 && idle(); }));
  manager_->stop_scheduler();
}

}  // namespace pipes_runs_suite
