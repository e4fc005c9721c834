// The pieces every pipe run is built from: the pid files and the start-up clean-up of orphaned
// agents, the agent output filter, the session folder, the run logs and their ring.
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/pipes/execution_store.hpp"
#include "vistrel/pipes/run_output.hpp"
#include "vistrel/pipes/run_pid.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "runs_support.hpp"

namespace vp = vistrel::pipes;
namespace va = vistrel::agents;
namespace vt = vistrel::agents::testing;
namespace vc = vistrel::core;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace pipes_run_blocks_test {

using pipes_runs_test::mode_of;
using pipes_runs_test::read_text;
using pipes_runs_test::write_text;
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (real time) until `done` holds, at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class PipesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<vt::TempHome>();
    pipes_ = home_->data / "pipes";
    fs::create_directories(pipes_);
  }
  fs::path pipe(const std::string& name) {
    fs::create_directories(pipes_ / name);
    return pipes_ / name;
  }
  std::unique_ptr<vt::TempHome> home_;
  fs::path pipes_;
};

TEST(RunPid, ReadsOnlyAnUnsignedDecimal) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"+123", 123u},
      {" 42\n", 42u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"-1", {}},
      {"+", {}},
      {"-", {}},
      {"abc", {}},
      {"4294967296", {}},
      {"", {}},
      {"12 34", {}},
      {"++1", {}},
      {"0x10", {}},
      {" \t ", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vp::parse_run_pid(c.text), c.pid) << '"' << c.text << '"';
}

TEST_F(PipesDir, PidFileRoundTripAndIdentity) {
  const auto dir = pipe("daily");
  EXPECT_EQ(vp::read_run_pid(pipes_, "daily"), std::nullopt);

  vp::write_run_pid(pipes_, "daily", 0);
  EXPECT_EQ(read_text(dir / "run.pid"), "0");
  EXPECT_FALSE(fs::exists(dir / "run.identity"));
  EXPECT_FALSE(vp::inspect_run_pid(pipes_, "daily").live);

  // Our own process stands in for an agent: the identity pins it, 0600.
  const auto self = static_cast<std::uint32_t>(::getpid());
  vp::write_run_pid(pipes_, "daily", self);
  EXPECT_EQ(read_text(dir / "run.pid"), std::to_string(self));
  EXPECT_EQ(mode_of(dir / "run.identity"), 0600u);
  const auto recorded = vp::read_run_identity(pipes_, "daily");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded, vp::process_identity(self));
  EXPECT_EQ(recorded->executable, fs::read_symlink("/proc/self/exe").string());

  // Back to 0: the identity goes with it.
  vp::write_run_pid(pipes_, "daily", 0);
  EXPECT_FALSE(fs::exists(dir / "run.identity"));

  vp::write_run_pid(pipes_, "daily", self);
  vp::remove_run_pid(pipes_, "daily");
  EXPECT_FALSE(fs::exists(dir / "run.pid"));
  EXPECT_FALSE(fs::exists(dir / "run.identity"));
  vp::remove_run_pid(pipes_, "daily");  // nothing there: no error

  // A folder that is gone: no file, no error.
  vp::write_run_pid(pipes_, "gone", 7);
  EXPECT_FALSE(fs::exists(pipes_ / "gone"));
}

TEST_F(PipesDir, LiveOnlyWhileTheProcessMatchesItsIdentity) {
  pipe("p");
  // A session leader of our own, recorded as the engine records an agent.
  auto child = vc::spawn(vc::Command("/bin/sleep").arg("30").new_session(true));
  ASSERT_TRUE(child.has_value());
  const auto pid = static_cast<std::uint32_t>(child->pid());
  vp::write_run_pid(pipes_, "p", pid);
  EXPECT_TRUE(vp::inspect_run_pid(pipes_, "p").live);

  // The agent rewrites the pid file: "1", or another live pid without an identity of its own.
  for (const std::string& forged : {std::string("1"), std::to_string(::getppid())}) {
    write_text(pipes_ / "p" / "run.pid", forged);
    const auto s = vp::inspect_run_pid(pipes_, "p");
    EXPECT_EQ(s.pid, vp::parse_run_pid(forged));
    EXPECT_FALSE(s.live) << forged;
  }
  // An identity that names another start time (the pid was reused).
  vp::write_run_pid(pipes_, "p", pid);
  auto id = json::parse(read_text(pipes_ / "p" / "run.identity"));
  id["start_time"] = id["start_time"].get<std::uint64_t>() + 1;
  write_text(pipes_ / "p" / "run.identity", id.dump());
  EXPECT_FALSE(vp::inspect_run_pid(pipes_, "p").live);

  // A process of our own group is not a session leader: not an agent either.
  vp::write_run_pid(pipes_, "p", static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(::getsid(0) == ::getpid(), vp::inspect_run_pid(pipes_, "p").live);
  child->kill();
  (void)child->wait();
}

TEST_F(PipesDir, StartupCleanupSignalsOnlyAgentsItStarted) {
  vistrel::testing::ScopedLogCapture logs;
  // A live fake agent, started as the executor starts it and recorded by the engine.
  const auto agent_dir = pipe("orphan");
  vt::write_script(agent_dir, json::array({{{"hang", true}}}));
  auto agent = vc::spawn(vc::Command(vt::fake_pi().string()).cwd(agent_dir).new_session(true));
  ASSERT_TRUE(agent.has_value());
  ASSERT_TRUE(eventually(
      [&] { return vt::attempts_started(agent_dir) == 1 && fs::exists(agent_dir / ".fake-pi/attempt-1.json"); }));
  vp::write_run_pid(pipes_, "orphan", static_cast<std::uint32_t>(agent->pid()));

  // A shell in its own session with a true identity, written there as an agent could forge it.
  pipe("forged");
  auto shell = vc::spawn(vc::Command("/bin/sh").args({"-c", "sleep 30"}).new_session(true));
  ASSERT_TRUE(shell.has_value());
  vp::write_run_pid(pipes_, "forged", static_cast<std::uint32_t>(shell->pid()));

  // A pid that is gone.
  auto dead = vc::spawn(vc::Command("/bin/true"));
  ASSERT_TRUE(dead.has_value());
  const auto dead_pid = dead->pid();
  (void)dead->wait();

  pipe("zero");
  write_text(pipes_ / "zero" / "run.pid", "0");
  pipe("text");
  write_text(pipes_ / "text" / "run.pid", "abc");
  pipe("self");
  vp::write_run_pid(pipes_, "self", static_cast<std::uint32_t>(::getpid()));
  pipe("dead");
  write_text(pipes_ / "dead" / "run.pid", std::to_string(dead_pid));
  pipe("init");
  write_text(pipes_ / "init" / "run.pid", "1");
  pipe("none");
  write_text(pipes_ / "stray-file", "5");

  vp::cleanup_orphaned_runs(pipes_, {vt::fake_pi()});

  // The orphaned agent's group was terminated and its files are gone.
  auto status = agent->wait_for(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->has_value());
  EXPECT_EQ(logs->count(fmt::format("startup: killing orphaned pipe 'orphan' process {}", agent->pid())), 1u);
  // The shell is spared; its files are removed with the info line.
  EXPECT_TRUE(alive(shell->pid()));
  EXPECT_EQ(logs->count(fmt::format(
                "startup: not signalling pid {} for pipe 'forged' (not an agent this engine started)", shell->pid())),
            1u);
  EXPECT_EQ(logs->count("startup: not signalling pid 1 for pipe 'init'"), 1u);
  EXPECT_EQ(logs->count("startup: killing"), 1u);
  for (const char* name : {"orphan", "forged", "zero", "self", "dead", "init"}) {
    EXPECT_FALSE(fs::exists(pipes_ / name / "run.pid")) << name;
    EXPECT_FALSE(fs::exists(pipes_ / name / "run.identity")) << name;
  }
  EXPECT_EQ(read_text(pipes_ / "text" / "run.pid"), "abc");
  EXPECT_TRUE(fs::exists(pipes_ / "stray-file"));
  shell->kill();
  (void)shell->wait();

  // A pipes folder that cannot be listed: nothing happens.
  vp::cleanup_orphaned_runs(home_->data / "missing", {vt::fake_pi()});
}

TEST_F(PipesDir, StopAfterTheAgentExitedSignalsNothing) {
  const auto dir = pipe("quick");
  vt::write_script(dir, json::array({{{"stdout", "{\"type\":\"done\"}\n"}}}));
  vt::CloudStub stub;
  auto ex = va::pi_executor_new(std::nullopt, vt::fake_options(stub.gateway()));
  auto cell = std::make_shared<std::atomic<std::uint32_t>>(0);
  va::AgentRunArgs args;
  args.prompt = "go";
  args.model = "m";
  args.workdir = dir;
  args.provider = "ollama";
  args.pid_cell = cell;
  auto rt = vistrel::runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  ASSERT_TRUE(rt.has_value());
  auto out = (*rt)->block_on(ex->run(args));
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->has_value()) << (*out).error().to_string();
  ASSERT_TRUE((*out)->pid.has_value());
  EXPECT_EQ(cell->load(), 0u);
  EXPECT_EQ(vp::stop_agent_run(*ex, cell), std::nullopt);
  EXPECT_EQ(vp::stop_agent_run(*ex, nullptr), std::nullopt);
}

// ---- agent output ----

TEST(AgentOutput, FilterDropsOnlyStreamingDeltasAndBlankLines) {
  const std::string delta = R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Hi"}})";
  const std::string end = R"({"type":"agent_end","messages":[]})";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {delta + "\n" + end, end},
      {delta + "\n" + end + "\n", end},
      // All three markers, with white space around the line.
      {R"({"x":"thinking_delta"})"
       "\n  "
       R"({"x":"toolcall_delta"} )"
       "\n" +
           end,
       end},
      // Not JSON lines at all: kept whole, deltas included.
      {" " + delta + "\n" + end, " " + delta + "\n" + end},
      {"plain text\n", "plain text\n"},
      // The marker inside another word, or without its quotes, is no delta.
      {R"({"x":"subtext_delta"})", R"({"x":"subtext_delta"})"},
      {R"({"x":"text_delta_v2"})", R"({"x":"text_delta_v2"})"},
      {R"({"x":text_delta})", R"({"x":text_delta})"},
      // A line that is not a whole object keeps its delta.
      {"{\n"
       R"("type":"text_delta")",
       "{\n"
       R"("type":"text_delta")"},
      // Blank lines go; kept lines stay as they stood (untrimmed).
      {end + "\n\n \t\n  " + end + "\r\n", end + "\n  " + end + "\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(vp::filter_agent_output(c.in), c.out) << c.in;
}

// The rule as written, line by line, to check the vectorised filter against.
std::string reference_filter(std::string_view in) {
  if (in.empty() || in.front() != '{') return std::string(in);
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start <= in.size()) {
    auto end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    const auto line = in.substr(start, end - start);
    start = end + 1;
    auto b = line.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) continue;
    const auto t = line.substr(b, line.find_last_not_of(" \t\r\n\f\v") - b + 1);
    const bool delta = t.front() == '{' && t.back() == '}' &&
                       (t.find("\"text_delta\"") != t.npos || t.find("\"thinking_delta\"") != t.npos ||
                        t.find("\"toolcall_delta\"") != t.npos);
    if (delta) continue;
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

TEST(AgentOutput, FilterMatchesTheRuleAtEveryOffset) {
  // Markers, near-markers and line feeds at every position of the 16- and 32-byte blocks.
  const std::string pieces[] = {"\"text_delta\"", "\"thinking_delta\"", "\"toolcall_delta\"",
                                "text_delta\"",   "\"text_deltas\"",    "_d",
                                "\"_delta\"",     "\"toolcall_d"};
  for (const auto& piece : pieces) {
    for (std::size_t pad = 0; pad < 70; ++pad) {
      const std::string line = "{\"p\":\"" + std::string(pad, 'x') + "\"," + piece + ":1}";
      const std::string text = "{\"a\":1}\n" + line + "\n" + line + " \n{" + std::string(pad, '_') + "}\n" + line;
      ASSERT_EQ(vp::filter_agent_output(text), reference_filter(text)) << piece << " pad " << pad;
      // Cut anywhere: the tail of a marker may be the end of the text.
      const std::string cut = text.substr(0, 8 + 6 + pad + piece.size() / 2);
      ASSERT_EQ(vp::filter_agent_output(cut), reference_filter(cut)) << piece << " pad " << pad;
    }
  }
}

TEST(AgentOutput, ClassifierReadsStderrFirstThenTheOutput) {
  struct Case {
    std::string err, out;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"HTTP 429 Too Many Requests", "", "rate_limited"},
      {"", R"({"error":"prompt is too long: 210000 tokens"})", "context_overflow"},
      // Both match: standard error wins.
      {"connection refused", "model_not_found", "network"},
      {"exit status 1", "all good", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = vp::classify_run_failure(c.err, c.out);
    EXPECT_EQ(got ? std::optional(got->error_type) : std::nullopt, c.type) << c.err << " | " << c.out;
  }
  EXPECT_EQ(vp::classify_run_failure("", "prompt is too long")->message, "prompt exceeded model context window");
}

TEST_F(PipesDir, SessionFolderNewestFileAndReset) {
  const auto dir = vp::pi_session_dir("/data/pipes/daily");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, home_->home / ".pi/agent/sessions/--data-pipes-daily--");
  EXPECT_EQ(vp::pi_session_dir("//a\\b/c//")->filename(), "--a-b-c--");

  const std::string work = (pipes_ / "daily").string();
  EXPECT_EQ(vp::find_latest_session_file(work), std::nullopt);
  const auto sessions = *vp::pi_session_dir(work);
  fs::create_directories(sessions);
  EXPECT_EQ(vp::find_latest_session_file(work), std::nullopt);

  const auto t0 = fs::file_time_type::clock::now() - 1h;
  for (const char* n : {"a.jsonl", "b.jsonl"}) {
    write_text(sessions / n, "{}\n");
    fs::last_write_time(sessions / n, t0);
  }
  // A newer file of another kind, and a folder named like a session, never count.
  write_text(sessions / "notes.txt", "x");
  fs::create_directories(sessions / "dir.jsonlx");
  // Equal times: the one listed later wins.
  std::string later;
  for (const auto& e : fs::directory_iterator(sessions)) {
    if (e.path().extension() == ".jsonl") later = e.path().string();
  }
  EXPECT_EQ(vp::find_latest_session_file(work), later);
  write_text(sessions / "c.jsonl", "{}\n");
  EXPECT_EQ(vp::find_latest_session_file(work), (sessions / "c.jsonl").string());

  vistrel::testing::ScopedLogCapture logs;
  ASSERT_TRUE(vp::clear_pi_session(pipes_ / "daily").has_value());
  EXPECT_FALSE(fs::exists(sessions));
  EXPECT_EQ(logs->count("deleted Pi sessions at " + sessions.string()), 1u);
  // Nothing left to delete: success, no line.
  ASSERT_TRUE(vp::clear_pi_session(pipes_ / "daily").has_value());
  EXPECT_EQ(logs->count("deleted Pi sessions"), 1u);
}

vp::PipeRunLog sample_log(std::string name, vp::RunLogTime started) {
  vp::PipeRunLog log;
  log.pipe_name = std::move(name);
  log.started_at = started;
  log.finished_at = started + 1500ms;
  log.success = true;
  log.stdout_text = "out";
  log.stderr_text = "err";
  return log;
}

TEST_F(PipesDir, RunLogFilesAreNamedInUtcAndNeverReplaced) {
  // TZ=Europe/Berlin for the suite: 08:00 UTC is 09:00 there.
  ASSERT_STREQ(std::getenv("TZ"), "Europe/Berlin");
  pipe("daily");
  const vp::RunLogTime at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 8h;
  auto first = vp::write_run_log(pipes_, "daily", sample_log("daily", at));
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(*first, pipes_ / "daily/logs/20260314_080000.json");
  EXPECT_EQ(read_text(*first), vp::pipe_run_log_pretty(sample_log("daily", at)));

  // The same second again, twice: new names, the first file kept.
  auto second = sample_log("daily", at + 400ms);
  second.stdout_text = "second";
  EXPECT_EQ(vp::write_run_log(pipes_, "daily", second).value(), pipes_ / "daily/logs/20260314_080000_1.json");
  EXPECT_EQ(vp::write_run_log(pipes_, "daily", second).value(), pipes_ / "daily/logs/20260314_080000_2.json");
  EXPECT_EQ(read_text(*first), vp::pipe_run_log_pretty(sample_log("daily", at)));

  // A link the agent planted under the next name is neither followed nor replaced.
  const auto victim = home_->home / "victim.txt";
  write_text(victim, "keep");
  const vp::RunLogTime later = at + 1h;
  fs::create_symlink(victim, pipes_ / "daily/logs/20260314_090000.json");
  EXPECT_EQ(vp::write_run_log(pipes_, "daily", sample_log("daily", later)).value(),
            pipes_ / "daily/logs/20260314_090000_1.json");
  EXPECT_EQ(read_text(victim), "keep");

  // A "logs" link out of the pipe folder is refused; nothing is written through it.
  pipe("linked");
  fs::create_directories(home_->home / "elsewhere");
  fs::create_directory_symlink(home_->home / "elsewhere", pipes_ / "linked/logs");
  EXPECT_FALSE(vp::write_run_log(pipes_, "linked", sample_log("linked", at)).has_value());
  EXPECT_TRUE(fs::is_empty(home_->home / "elsewhere"));

  // No pipe folder: an error.
  EXPECT_FALSE(vp::write_run_log(pipes_, "gone", sample_log("gone", at)).has_value());
}

TEST(RecentRunLogs, RingKeepsTheNewestFiftyAndCapsEachText) {
  auto rt = vistrel::runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  ASSERT_TRUE(rt.has_value());
  vp::AsyncLocked<vp::RecentRunLogs> logs;
  const vp::RunLogTime t0 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  auto done = (*rt)->block_on([&]() -> boost::asio::awaitable<void> {
    for (int i = 1; i <= 51; ++i) {
      auto l = sample_log("p", t0 + std::chrono::seconds(i));
      l.stdout_text = std::to_string(i);
      co_await vp::push_recent_run_log(logs, std::move(l));
    }
    auto big = sample_log("q", t0);
    big.stdout_text = std::string(3 << 20, 'x');
    big.stderr_text = "small";
    co_await vp::push_recent_run_log(logs, big);
  }());
  ASSERT_TRUE(done.has_value());
  auto snapshot = (*rt)->block_on([&]() -> boost::asio::awaitable<vp::RecentRunLogs> {
    auto g = co_await logs.lock();
    co_return *g;
  }());
  ASSERT_TRUE(snapshot.has_value());
  const auto& ring = snapshot->at("p");
  ASSERT_EQ(ring.size(), 50u);
  EXPECT_EQ(ring.front().stdout_text, "2");
  EXPECT_EQ(ring.back().stdout_text, "51");
  const auto& q = snapshot->at("q").front();
  EXPECT_EQ(q.stdout_text, vp::cap_output_text(std::string(3 << 20, 'x'), vp::kMaxRecentRunLogTextBytes));
  EXPECT_LE(q.stdout_text.size(), vp::kMaxRecentRunLogTextBytes + 64);
  EXPECT_EQ(q.stderr_text, "small");
}

}  // namespace pipes_run_blocks_test
