// Agent runs over the fake agent: the command line, the environment, output reading, the
// model-not-found re-run, rate-limit retries on virtual time, and stopping a run.
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/agents/run_support.hpp"
#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace va = vistrel::agents;
namespace vt = vistrel::agents::testing;
namespace vr = vistrel::runtime;
using nlohmann::json;

namespace {

struct Result {
  std::expected<va::AgentOutput, va::AgentError> out;
  std::vector<std::string> lines;
};

boost::asio::awaitable<Result> do_run(std::shared_ptr<va::PiExecutor> ex, va::AgentRunArgs args, bool streaming) {
  if (!streaming) {
    auto out = co_await ex->run(std::move(args));
    co_return Result{std::move(out), {}};
  }
  auto [tx, rx] = vr::mpsc::unbounded_channel<std::string>();
  auto out = co_await ex->run_streaming(std::move(args), std::move(tx));
  std::vector<std::string> lines;
  while (auto l = rx.try_recv()) lines.push_back(std::move(*l));
  co_return Result{std::move(out), std::move(lines)};
}

class AgentRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new vt::CloudStub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override {
    home_ = std::make_unique<vt::TempHome>();
    dir_ = vt::make_temp_dir("pipe");
    stub_->script(json::array({"ok"}));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<va::PiExecutor> executor(std::optional<std::string> token = std::nullopt) {
    return va::pi_executor_new(std::move(token), vt::fake_options(stub_->gateway()));
  }
  va::AgentRunArgs args(std::string model = "model-a", std::optional<std::string> provider = "ollama") {
    va::AgentRunArgs a;
    a.prompt = "do the thing";
    a.model = std::move(model);
    a.workdir = dir_;
    a.provider = std::move(provider);
    a.pid_cell = std::make_shared<std::atomic<std::uint32_t>>(0);
    return a;
  }
  Result run(std::shared_ptr<va::PiExecutor> ex, va::AgentRunArgs a, bool streaming = true) {
    auto rt = vr::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
    EXPECT_TRUE(rt.has_value());
    auto r = (*rt)->block_on(do_run(std::move(ex), std::move(a), streaming));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  static vt::CloudStub* stub_;
  std::unique_ptr<vt::TempHome> home_;
  std::filesystem::path dir_;
};

vt::CloudStub* AgentRun::stub_ = nullptr;

TEST_F(AgentRun, CommandLineOfBothForms) {
  struct Case {
    bool streaming;
    std::optional<std::string> provider;
    bool continue_session;
    std::optional<std::string> system_prompt;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {true,
       "ollama",
       false,
       "be brief",
       {"--mode", "json", "--no-session", "--provider", "ollama", "--model", "model-a", "--append-system-prompt",
        "be brief", "-p", "do the thing"}},
      {true,
       std::nullopt,
       true,
       std::nullopt,
       {"--mode", "json", "--continue", "--provider", "vistrel", "--model", "model-a", "-p", "do the thing"}},
      // The plain form never passes the mode or the system prompt.
      {false,
       "ollama",
       false,
       "be brief",
       {"--no-session", "--provider", "ollama", "--model", "model-a", "-p", "do the thing"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_ / ".fake-pi");
    vt::write_script(dir_, json::array({json::object()}));
    auto a = args("model-a", c.provider);
    a.continue_session = c.continue_session;
    a.system_prompt = c.system_prompt;
    a.session_id = "sess-1";
    auto r = run(executor(), std::move(a), c.streaming);
    ASSERT_TRUE(r.out.has_value()) << r.out.error().to_string();
    const auto rec = vt::read_record(dir_, 1);
    EXPECT_EQ(rec["argv"].get<std::vector<std::string>>(), c.argv);
    EXPECT_EQ(rec["cwd"], dir_.string());
    // The agent leads its own session and group.
    EXPECT_EQ(rec["pid"], rec["sid"]);
    EXPECT_EQ(rec["pid"], rec["pgid"]);
    EXPECT_EQ(rec["env"].contains("VISTREL_SESSION_ID"), c.streaming);
    EXPECT_EQ(r.out->pid, rec["pid"].get<std::uint32_t>());
    // The cell holds 0 once the attempt was waited for.
    EXPECT_TRUE(r.out->success);
  }
}

TEST_F(AgentRun, EnvironmentIsTheAllowlistAndTheRunsTable) {
  // The engine's own secrets and unrelated variables never reach the agent.
  ::setenv("VISTREL_API_KEY", "engine-master-key", 1);
  ::setenv("VISTREL_LOCAL_API_KEY", "engine-local-key", 1);
  ::setenv("OPENAI_API_KEY", "engine-openai", 1);
  ::setenv("SOME_SECRET_TOKEN", "x", 1);
  ::setenv("LC_TIME", "C", 1);
  struct Case {
    std::string provider;
    std::optional<std::string> token;
    std::map<std::string, std::string> expected;  // the run's variables besides VISTREL_PORT
  };
  const Case cases[] = {
      {"openai", "tok", {{"VISTREL_API_KEY", "tok"}, {"OPENAI_API_KEY", "pk"}}},
      {"openai-byok", std::nullopt, {{"OPENAI_API_KEY", "pk"}}},
      {"anthropic", std::nullopt, {{"ANTHROPIC_API_KEY", "pk"}}},
      {"anthropic-byok", std::nullopt, {{"ANTHROPIC_API_KEY", "pk"}}},
      {"custom", std::nullopt, {{"CUSTOM_API_KEY", "pk"}}},
      {"google", std::nullopt, {{"GOOGLE_API_KEY", "pk"}}},
      {"openai-chatgpt", std::nullopt, {{"OPENAI_CHATGPT_TOKEN", "pk"}}},
      {"vistrel", std::nullopt, {{"VISTREL_API_KEY", "pk"}}},
      {"vistrel", "tok", {{"VISTREL_API_KEY", "tok"}}},
      {"ollama", std::nullopt, {}},
      {"vistrel-cloud", "", {}},  // an empty token is none
  };
  const std::set<std::string> run_names = {
      "VISTREL_API_KEY",      "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "CUSTOM_API_KEY",     "GOOGLE_API_KEY",
      "OPENAI_CHATGPT_TOKEN", "VISTREL_PORT",   "BASH_ENV",          "VISTREL_SESSION_ID", "VISTREL_API_BASE_URL"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    std::filesystem::remove_all(dir_ / ".fake-pi");
    vt::write_script(dir_, json::array({json::object()}));
    auto a = args("model-a", c.provider);
    a.provider_api_key = "pk";
    auto r = run(executor(c.token), std::move(a));
    ASSERT_TRUE(r.out.has_value()) << r.out.error().to_string();
    const auto env = vt::read_record(dir_, 1)["env"];
    std::map<std::string, std::string> got;
    for (auto& [k, v] : env.items()) {
      if (run_names.contains(k) && k != "VISTREL_PORT" && k != "BASH_ENV" && k != "VISTREL_API_BASE_URL") got[k] = v;
      EXPECT_TRUE(run_names.contains(k) || va::allowed_inherited_variable(k)) << k;
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(env["VISTREL_PORT"], "3030");
    EXPECT_EQ(env["LC_TIME"], "C");
    EXPECT_FALSE(env.contains("VISTREL_LOCAL_API_KEY"));
    EXPECT_FALSE(env.contains("SOME_SECRET_TOKEN"));
  }
  // A restricted pipe's own token takes the local key's place; the privacy switch is passed on.
  vistrel::pipes::PipePermissions perms;
  perms.pipe_name = "p";
  perms.pipe_token = "pipe-token-1";
  perms.privacy_filter = true;
  ASSERT_FALSE(vistrel::pipes::write_pipe_permissions_file(dir_, perms));
  std::filesystem::remove_all(dir_ / ".fake-pi");
  vt::write_script(dir_, json::array({json::object()}));
  auto r = run(executor(), args());
  ASSERT_TRUE(r.out.has_value());
  const auto env = vt::read_record(dir_, 1)["env"];
  EXPECT_EQ(env["VISTREL_LOCAL_API_KEY"], "pipe-token-1");
  EXPECT_EQ(env["VISTREL_API_AUTH_KEY"], "pipe-token-1");
  EXPECT_EQ(env["VISTREL_FILTER_PII"], "1");

  // A permissions file that does not parse gives neither token nor switch.
  std::ofstream(dir_ / vistrel::pipes::kPermissionsFileName) << R"({"pipe_token": "pipe-token-1", )";
  std::filesystem::remove_all(dir_ / ".fake-pi");
  vt::write_script(dir_, json::array({json::object()}));
  r = run(executor(), args());
  ASSERT_TRUE(r.out.has_value());
  const auto bad = vt::read_record(dir_, 1)["env"];
  EXPECT_FALSE(bad.contains("VISTREL_LOCAL_API_KEY"));
  EXPECT_FALSE(bad.contains("VISTREL_FILTER_PII"));
  for (auto n : {"VISTREL_API_KEY", "VISTREL_LOCAL_API_KEY", "OPENAI_API_KEY", "SOME_SECRET_TOKEN", "LC_TIME"})
    ::unsetenv(n);
}

TEST_F(AgentRun, OutputLinesAndTheProvidersError) {
  const std::string lines =
      "plain text line\n"
      R"({"message":{"role":"assistant","stopReason":"error","errorMessage":"boom"}})"
      "\n"
      R"({"message":{"role":"assistant","stopReason":"error","errorMessage":"second"}})"
      "\n"
      R"({"message":{"role":"user","stopReason":"error","errorMessage":"not mine"}})"
      "\nlast without a line feed";
  vt::write_script(dir_, json::array({{{"stdout", lines}, {"stderr", "warn"}, {"exit", 0}}}));
  auto r = run(executor(), args());
  ASSERT_TRUE(r.out.has_value());
  EXPECT_FALSE(r.out->success);
  EXPECT_EQ(r.out->stderr_text, "warn\nLLM error: boom");
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines.front(), "plain text line");
  EXPECT_EQ(r.lines.back(), "last without a line feed");
  EXPECT_EQ(r.out->stdout_text, lines + "\n");

  // Without standard error the provider's text stands alone; bytes that are not UTF-8 are replaced.
  std::filesystem::remove_all(dir_ / ".fake-pi");
  vt::write_script(
      dir_, json::array({{{"stdout_hex", "6f6bff0a"},
                          {"stdout", R"({"message":{"role":"assistant","stopReason":"error","errorMessage":"x"}})"}}}));
  r = run(executor(), args());
  ASSERT_TRUE(r.out.has_value());
  EXPECT_EQ(r.out->stderr_text, "x");
  EXPECT_EQ(r.lines.front(), "ok\xEF\xBF\xBD");
}

TEST_F(AgentRun, LinesSplitAcrossReadsAndBytesThatAreNotUtf8) {
  // Each chunk reaches the reader on its own: lines, characters and bad bytes cut across reads.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // hex
    std::vector<std::string> lines;
    bool llm_error;
  };
  const std::string bad = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a character cut in two", {"61c3", "a90a"}, {"a\xC3\xA9"}, false},
      // The unfinished line held a bad byte; the read that ends it is plain ASCII.
      {"bad byte before an ASCII read", {"c3a9ff", "620a630a"}, {"\xC3\xA9" + bad + "b", "c"}, false},
      {"bad line amid good ones, then an unfinished one", {"6f6b0aff0a7879", "7a0a"}, {"ok", bad, "xyz"}, false},
      {"last line without a line feed", {"610a", "62ff"}, {"a", "b" + bad}, false},
      {"the provider's error cut in two",
       {"7b226d657373616765223a7b22726f6c65223a22617373697374616e74222c2273746f70",
        "526561736f6e223a226572726f72222c226572726f724d657373616765223a2262227d7d0a"},
       {R"({"message":{"role":"assistant","stopReason":"error","errorMessage":"b"}})"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / ".fake-pi");
    vt::write_script(dir_, json::array({{{"stdout_chunks", c.chunks}}}));
    auto r = run(executor(), args());
    ASSERT_TRUE(r.out.has_value());
    EXPECT_EQ(r.lines, c.lines);
    std::string collected;
    for (const auto& l : c.lines) collected += l + "\n";
    EXPECT_EQ(r.out->stdout_text, collected);
    EXPECT_EQ(r.out->success, !c.llm_error);
  }
}

TEST_F(AgentRun, ExitStatusesAndTheModelNotFoundRerun) {
  struct Case {
    const char* name;
    bool streaming;
    json steps;
    int attempts;
    bool success;
  };
  const Case cases[] = {
      {"signal death", true, json::array({{{"signal", SIGKILL}}}), 1, false},
      {"non-zero exit", true, json::array({{{"exit", 3}}}), 1, false},
      {"not found re-run (plain)", false,
       json::array({{{"exit", 1}, {"stderr", "Error: Model Not Found"}}, {{"exit", 0}, {"stdout", "done"}}}), 2, true},
      {"not found re-run (streaming)", true,
       json::array({{{"exit", 1}, {"stderr", "model x not found"}}, {{"exit", 0}}}), 2, true},
      // The plain form never retries on rate limits; a successful attempt is never retried.
      {"plain rate limited", false, json::array({{{"exit", 1}, {"stderr", "429 too many requests"}}}), 1, false},
      {"success mentioning 429", true, json::array({{{"exit", 0}, {"stderr", "429 earlier"}}}), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / ".fake-pi");
    vt::write_script(dir_, c.steps);
    auto r = run(executor(), args(), c.streaming);
    ASSERT_TRUE(r.out.has_value()) << r.out.error().to_string();
    EXPECT_EQ(vt::attempts_started(dir_), c.attempts);
    EXPECT_EQ(r.out->success, c.success);
    EXPECT_EQ(r.out->pid, vt::read_record(dir_, c.attempts)["pid"].get<std::uint32_t>());
  }
}

TEST_F(AgentRun, BothPipesAreDrainedTogether) {
  // 4 MiB on each stream, interleaved: a reader of one stream at a time would stall the child.
  for (bool streaming : {true, false}) {
    std::filesystem::remove_all(dir_ / ".fake-pi");
    vt::write_script(dir_, json::array({{{"big_both", 4 << 20}}}));
    auto r = run(executor(), args(), streaming);
    ASSERT_TRUE(r.out.has_value());
    EXPECT_TRUE(r.out->success);
    EXPECT_GE(r.out->stdout_text.size(), 4u << 20);
    EXPECT_GE(r.out->stderr_text.size(), 4u << 20);
  }
}

TEST_F(AgentRun, StatusLinesAndModelResolution) {
  // The tier offers model-a and model-b: model-z falls back to the first, reported byte for byte.
  vt::write_script(dir_, json::array({json::object()}));
  auto r = run(executor("tok"), args("model-z", "vistrel"));
  ASSERT_TRUE(r.out.has_value());
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.front(), R"({"type":"status","kind":"model_fallback","requested":"model-z","used":"model-a"})");
  EXPECT_EQ(vt::read_record(dir_, 1)["argv"][6], "model-a");
  // The token goes to the gateway as a bearer token.
  EXPECT_EQ(stub_->requests()[0]["authorization"], "Bearer tok");

  // A second, different list that offers the model: used, no status line.
  stub_->script(json::array({"ok", json{{"status", 200}, {"body", R"({"data":[{"id":"model-z"}]})"}}}));
  std::filesystem::remove_all(dir_ / ".fake-pi");
  r = run(executor("tok"), args("model-z@2024-01-01", "vistrel"));
  ASSERT_TRUE(r.out.has_value());
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(vt::read_record(dir_, 1)["argv"][6], "model-z");

  // Another provider keeps the model whole and asks no gateway.
  stub_->script(json::array({"ok"}));
  std::filesystem::remove_all(dir_ / ".fake-pi");
  r = run(executor(), args("model-z@2024-01-01", "anthropic"));
  ASSERT_TRUE(r.out.has_value());
  EXPECT_EQ(vt::read_record(dir_, 1)["argv"][6], "model-z@2024-01-01");

  EXPECT_EQ(va::rate_limit_status_line(17, 2),
            R"({"type":"status","kind":"rate_limit_retry","wait_secs":17,"attempt":2,"max_attempts":3})");
}

TEST(RateLimitWait, FromTheProvidersText) {
  struct Case {
    const char* stderr_text;
    bool limited;
    std::uint64_t wait;
  };
  const Case cases[] = {
      {R"(429 {"reset_in": 17})", true, 17},
      {R"(429 {"reset_in": 0})", true, 1},
      {R"(429 {"reset_in": 300})", true, 60},
      {"rate limit reached, please wait 5 seconds", true, 5},
      {"Rate limit reached", true, 10},
      {"rate_limit: wait  5", true, 10},  // two spaces: no number
      {"Too Many Requests", true, 10},
      {"requests per minute exceeded", true, 10},
      {R"({"reset_in":"x"} wait 7)", true, 7},
      {R"({"reset_in": 99999999999999999999999} )", true, 10},  // does not fit: the other rules
      {"model not found", false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    EXPECT_EQ(va::is_rate_limited(c.stderr_text), c.limited);
    EXPECT_EQ(va::rate_limit_wait_secs(c.stderr_text), c.wait);
  }
}

// Runs on virtual time: every sleep of the run is measured and skipped.
class AgentRetries : public AgentRun {
 protected:
  struct Timed {
    Result result;
    std::vector<long> waits;  // seconds slept, in order
  };
  Timed run_timed(std::shared_ptr<va::PiExecutor> ex, va::AgentRunArgs a,
                  const std::function<void(int)>& at_sleep = {}) {
    auto clock = std::make_shared<vr::VirtualClock>();
    auto rt = vr::Runtime::create({.worker_threads = 2, .blocking_threads = 4, .clock = clock});
    EXPECT_TRUE(rt.has_value());
    auto h = (*rt)->spawn("agent-run", do_run(std::move(ex), std::move(a), true));
    Timed t;
    while (!h.is_finished()) {
      if (!clock->wait_for_timers(1, std::chrono::milliseconds(200))) continue;
      const auto d = *clock->next_deadline() - clock->now();
      t.waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      if (at_sleep) at_sleep(static_cast<int>(t.waits.size()));
      clock->advance(d);
    }
    auto r = (*rt)->block_on(h.join());
    EXPECT_TRUE(r.has_value() && r->has_value());
    t.result = std::move(**r);
    return t;
  }
};

TEST_F(AgentRetries, WaitsFromEachAttemptAndThreeRetriesAtMost) {
  const json limited = json::array({{{"exit", 1}, {"stderr", R"(HTTP 429 {"reset_in": 17})"}},
                                    {{"exit", 1}, {"stderr", R"(429 {"reset_in":0})"}},
                                    {{"exit", 1}, {"stderr", R"(429 {"reset_in" :  300})"}},
                                    {{"exit", 1}, {"stderr", "429 still"}}});
  vt::write_script(dir_, limited);
  auto t = run_timed(executor(), args());
  ASSERT_TRUE(t.result.out.has_value());
  EXPECT_EQ(t.waits, (std::vector<long>{17, 1, 60}));
  EXPECT_EQ(vt::attempts_started(dir_), 4);
  EXPECT_FALSE(t.result.out->success);
  EXPECT_EQ(t.result.out->pid, vt::read_record(dir_, 4)["pid"].get<std::uint32_t>());
  EXPECT_EQ(t.result.lines,
            (std::vector<std::string>{
                R"({"type":"status","kind":"rate_limit_retry","wait_secs":17,"attempt":1,"max_attempts":3})",
                R"({"type":"status","kind":"rate_limit_retry","wait_secs":1,"attempt":2,"max_attempts":3})",
                R"({"type":"status","kind":"rate_limit_retry","wait_secs":60,"attempt":3,"max_attempts":3})"}));

  // "wait 5", no number (10), "wait  5" (10), then success; an LLM error text counts as standard error.
  std::filesystem::remove_all(dir_ / ".fake-pi");
  vt::write_script(
      dir_,
      json::array({{{"exit", 1}, {"stderr", "rate limit hit, wait 5 seconds"}},
                   {{"exit", 0},
                    {"stdout",
                     R"({"message":{"role":"assistant","stopReason":"error","errorMessage":"Rate limit exceeded"}})"}},
                   {{"exit", 1}, {"stderr", "too many requests: wait  5"}},
                   {{"exit", 0}}}));
  t = run_timed(executor(), args());
  ASSERT_TRUE(t.result.out.has_value());
  EXPECT_EQ(t.waits, (std::vector<long>{5, 10, 10}));
  EXPECT_TRUE(t.result.out->success);
}

TEST_F(AgentRetries, KillDuringTheSleepEndsTheRun) {
  vt::write_script(dir_, json::array({{{"exit", 1}, {"stderr", R"(429 {"reset_in": 30})"}}, {{"exit", 0}}}));
  auto ex = executor();
  auto a = args();
  auto cell = a.pid_cell;
  auto t = run_timed(ex, std::move(a), [&](int) {
    // Between attempts the cell is 0; the caller stops the run by the id it saw.
    EXPECT_EQ(cell->load(), 0u);
    ex->kill(vt::read_record(dir_, 1)["pid"].get<std::uint32_t>());
  });
  ASSERT_TRUE(t.result.out.has_value());
  EXPECT_EQ(vt::attempts_started(dir_), 1);
  EXPECT_FALSE(t.result.out->success);
}

TEST_F(AgentRun, KillOfARunningAttemptEndsTheRun) {
  // The attempt hangs; its stderr would ask for the re-run, which a stopped run never makes.
  vt::write_script(dir_, json::array({{{"stderr", "model not found"}, {"hang", true}}, {{"exit", 0}}}));
  auto ex = executor();
  auto a = args();
  auto cell = a.pid_cell;
  std::thread stopper([&] {
    for (int i = 0; i < 500 && (cell->load() == 0 || vt::attempts_started(dir_) == 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ex->kill(cell->load());
  });
  auto r = run(ex, std::move(a));
  stopper.join();
  ASSERT_TRUE(r.out.has_value());
  EXPECT_FALSE(r.out->success);
  EXPECT_EQ(vt::attempts_started(dir_), 1);
  EXPECT_EQ(cell->load(), 0u);
}

TEST(KillProcessGroup, RefusesZeroOneAndTheEnginesOwnGroup) {
  // A refusal that failed would end this test process.
  va::kill_process_group(0);
  va::kill_process_group(1);
  va::kill_process_group(static_cast<std::uint32_t>(::getpgrp()));
  SUCCEED();
}

TEST(KillProcessGroup, EscalatesToSigkillForAGroupIgnoringSigterm) {
  vistrel::core::Command cmd("python3");
  cmd.args(
         {"-c",
          "import signal,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\nprint('up', flush=True)\ntime.sleep(60)"})
      .stdout_to(vistrel::core::Stdio::pipe())
      .new_session(true);
  auto child = vistrel::core::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  char c;
  ASSERT_EQ(::read(child->stdout_fd(), &c, 1), 1);  // its handler is in place
  va::kill_process_group(static_cast<std::uint32_t>(child->pid()));
  auto status = child->wait_for(std::chrono::seconds(2));
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());  // SIGTERM ignored
  status = child->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
}

}  // namespace
