// Deleting, enabling, patching and stopping installed pipes.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/connection_directory.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/run_log.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "api_fixture.hpp"

namespace changes_test {

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::pipes;
using namespace vistrel::pipes::test;
using nlohmann::json;
using vistrel::testing::ScopedLogCapture;

std::string at_text(std::chrono::system_clock::duration offset) {
  return "at " + run_log_time_text(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + offset));
}

TEST(DeletePipe, KillsTheRunningAgentRemovesTheFolderAndRecordsTheHash) {
  PipesFolder p;
  const auto text = md("schedule: every 1h\n");
  p.write("daily", text);
  p.write("other", md("enabled: false\n"));
  run(save_local_override(p.pipes, "daily", false));
  run(save_local_override(p.pipes, "other", true));
  p.load();
  p.mark_running("daily", 4242);

  const auto before = run_log_time_text(std::chrono::system_clock::now()).substr(0, 19);
  ASSERT_TRUE(run(p.manager->delete_pipe("daily")));
  const auto after = run_log_time_text(std::chrono::system_clock::now()).substr(0, 19);
  EXPECT_EQ(p.agent->kills(), std::vector<std::uint32_t>{4242});
  EXPECT_FALSE(fs::exists(p.pipes / "daily"));
  EXPECT_EQ(p.names(), std::set<std::string>{"other"});
  const auto tombs = read_tombstones(p.pipes);
  ASSERT_TRUE(tombs.contains("daily"));
  EXPECT_EQ(tombs.at("daily").content_hash, pipe_content_hash(text));
  EXPECT_TRUE(tombs.at("daily").deleted_at.ends_with("+00:00"));
  EXPECT_GE(tombs.at("daily").deleted_at.substr(0, 19), before);
  EXPECT_LE(tombs.at("daily").deleted_at.substr(0, 19), after);
  EXPECT_EQ(read_local_overrides(p.pipes), (LocalOverrides{{"other", true}}));
  bool running = run([](std::shared_ptr<PipeManager> m) -> boost::asio::awaitable<bool> {
    auto r = co_await m->running_pids->lock();
    co_return r->contains("daily");
  }(p.manager));
  EXPECT_FALSE(running);

  // Twice: the diagnosis, and nothing changes.
  const auto file_before = slurp(p.pipes / kTombstonesFile);
  auto again = run(p.manager->delete_pipe("daily"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, PipeRegistryErrorKind::not_found);
  EXPECT_NE(again.error().message.find("directory does not exist"), std::string::npos) << again.error().message;
  EXPECT_EQ(slurp(p.pipes / kTombstonesFile), file_before);
}

TEST(DeletePipe, FolderWithoutPipeMdAndNoOverrideLeaveTheOverrideFileAlone) {
  PipesFolder p;
  fs::create_directories(p.pipes / "empty");
  ASSERT_TRUE(run(p.manager->delete_pipe("empty")));
  const auto tombs = read_tombstones(p.pipes);
  ASSERT_TRUE(tombs.contains("empty"));
  EXPECT_FALSE(tombs.at("empty").content_hash);
  EXPECT_FALSE(fs::exists(p.pipes / kLocalOverridesFile));
}

TEST(DeletePipe, ACellAtZeroKillsNothingAPublishedPidEndsTheGroup) {
  {
    PipesFolder p;
    p.write("between", md("schedule: manual\n"));
    p.load();
    auto cell = p.mark_running("between", 0);
    ASSERT_TRUE(run(p.manager->delete_pipe("between")));
    EXPECT_TRUE(p.agent->kills().empty());
  }
  PipesFolder p(/*real_kill=*/true);
  p.write("sleeper", md("schedule: manual\n"));
  p.load();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(child, child);
  auto cell = p.mark_running("sleeper", 0);
  cell->store(static_cast<std::uint32_t>(child));  // the executor publishes the attempt's pid
  ASSERT_TRUE(run(p.manager->delete_pipe("sleeper")));
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 100 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    ::kill(-child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the agent's group was not signalled";
  }
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(PipeChanges, NamesThatAreNotOneFolderAreRefusedBeforeAnyFileIsTouched) {
  PipesFolder p;
  p.write("keep", md(""));
  spit(p.dir.path() / "outside" / "pipe.md", md(""));
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("../outside"),
                                 std::string("a/b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    std::vector<PipeRegistryResult<void>> results;
    results.push_back(run(p.manager->delete_pipe(bad)));
    results.push_back(run(p.manager->set_pipe_enabled(bad, false)));
    results.push_back(run(p.manager->update_pipe_config(bad, json::object({{"schedule", "every 1h"}}))));
    results.push_back(run(p.manager->stop_pipe(bad)));
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, PipeRegistryErrorKind::invalid_name);
    }
  }
  EXPECT_TRUE(fs::exists(p.pipes / "keep" / "pipe.md"));
  EXPECT_EQ(slurp(p.dir.path() / "outside" / "pipe.md"), md(""));
  EXPECT_FALSE(fs::exists(p.pipes / kTombstonesFile));
}

TEST(SetPipeEnabled, OneOffTimesOverAnHourOldAreRefusedWhenEnabling) {
  struct Case {
    std::chrono::system_clock::duration offset;
    bool enable;
    std::optional<std::string> age;  // refused with this age
  };
  using namespace std::chrono_literals;
  const Case cases[] = {
      {-30min, true, std::nullopt}, {-2h - 5min, true, "2h"},    {-23h - 59min, true, "23h"},
      {-72h - 1min, true, "3d"},    {-72h, false, std::nullopt}, {2h, true, std::nullopt},
  };
  for (const auto& c : cases) {
    PipesFolder p;
    const auto original = md(fmt::format("schedule: {}\nenabled: {}\n", at_text(c.offset), !c.enable));
    p.write("once", original);
    p.load();
    auto r = run(p.manager->set_pipe_enabled("once", c.enable));
    SCOPED_TRACE(at_text(c.offset));
    if (c.age) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, PipeRegistryErrorKind::invalid);
      EXPECT_NE(r.error().message.find(fmt::format("schedule is {} in the past", *c.age)), std::string::npos)
          << r.error().message;
      EXPECT_NE(r.error().message.find("(e.g. `at "), std::string::npos);
      EXPECT_EQ(p.read("once"), original);
      EXPECT_FALSE(fs::exists(p.pipes / kLocalOverridesFile));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    auto parsed = parse_pipe_md(p.read("once"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->config.enabled, c.enable);
    EXPECT_EQ(read_local_overrides(p.pipes), (LocalOverrides{{"once", c.enable}}));
    auto entry = p.entry("once");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->config.enabled, c.enable);
    EXPECT_EQ(entry->raw_content, p.read("once"));
  }
}

TEST(SetPipeEnabled, MissingOrUnparsablePipeFailsAndWritesNothing) {
  PipesFolder p;
  auto missing = run(p.manager->set_pipe_enabled("ghost", true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PipeRegistryErrorKind::not_found);
  p.write("broken", "no front matter here\n");
  auto broken = run(p.manager->set_pipe_enabled("broken", false));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, PipeRegistryErrorKind::invalid);
  EXPECT_EQ(p.read("broken"), "no front matter here\n");
  EXPECT_FALSE(fs::exists(p.pipes / kLocalOverridesFile));
}

TEST(UpdatePipeConfig, RawContentIsCheckedThenWrittenByteForByte) {
  PipesFolder p;
  const auto original = md("schedule: every 1h\n");
  p.write("raw", original);
  p.load();
  auto bad = run(p.manager->update_pipe_config("raw", json{{"raw_content", "---\nschedule: [\n---\nx\n"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PipeRegistryErrorKind::invalid);
  EXPECT_EQ(p.read("raw"), original);

  const std::string text = "---\nschedule:   every 2h   # odd spacing kept\nenabled: false\n---\nBody  \n\n";
  ASSERT_TRUE(
      run(p.manager->update_pipe_config("raw", json{{"raw_content", text}, {"enabled", true}, {"model", "x"}})));
  EXPECT_EQ(p.read("raw"), text);
  EXPECT_FALSE(fs::exists(p.pipes / kLocalOverridesFile));
  auto entry = p.entry("raw");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->config.name, "raw");
  EXPECT_EQ(entry->config.schedule, "every 2h");
  EXPECT_FALSE(entry->config.enabled);
  EXPECT_EQ(entry->raw_content, text);

  auto missing = run(p.manager->update_pipe_config("ghost", json::object()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "pipe 'ghost' not found");
}

TEST(UpdatePipeConfig, FieldPatchTable) {
  const std::string base = md("schedule: every 1h\ntimeout: 30\ntrigger:\n  events:\n    - meeting_ended\n");
  struct Case {
    std::string name;
    json patch;
    std::function<void(const PipeConfig&, const std::string& body)> check;
  };
  const TriggerConfig old_trigger{{"meeting_ended"}, {}};
  const std::vector<Case> cases = {
      {"preset string trimmed", json{{"preset", "  fast  "}},
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c.preset, std::vector<std::string>{"fast"}); }},
      {"preset empty string", json{{"preset", "   "}},
       [](const PipeConfig& c, const std::string&) { EXPECT_TRUE(c.preset.empty()); }},
      {"preset number", json{{"preset", 5}},
       [](const PipeConfig& c, const std::string&) { EXPECT_TRUE(c.preset.empty()); }},
      {"preset mixed array", json{{"preset", json::array({"a", 1, "b"})}},
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.preset, (std::vector<std::string>{"a", "b"}));
       }},
      {"connections array, strings kept", json{{"connections", json::array({"gmail", false, "slack"})}},
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.connections, (std::vector<std::string>{"gmail", "slack"}));
       }},
      {"timeout -1 clears", json{{"timeout", -1}},
       [](const PipeConfig& c, const std::string&) { EXPECT_FALSE(c.timeout); }},
      {"timeout string clears", json{{"timeout", "60"}},
       [](const PipeConfig& c, const std::string&) { EXPECT_FALSE(c.timeout); }},
      {"timeout 0 sets", json{{"timeout", 0}},
       [](const PipeConfig& c, const std::string&) { EXPECT_EQ(c.timeout, std::optional<std::uint64_t>(0)); }},
      {"bad trigger kept", json{{"trigger", json{{"events", 3}}}},
       [old_trigger](const PipeConfig& c, const std::string&) { EXPECT_EQ(c.trigger, old_trigger); }},
      {"null trigger removed", json{{"trigger", nullptr}},
       [](const PipeConfig& c, const std::string&) { EXPECT_FALSE(c.trigger); }},
      {"extra key kept, reserved dropped", json{{"colour", "teal"}, {"name", "evil"}},
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.config.at("colour"), "teal");
         EXPECT_FALSE(c.config.contains("name"));
       }},
      {"strings of the wrong type ignored", json{{"schedule", 5}, {"model", nullptr}, {"agent", "codex"}},
       [](const PipeConfig& c, const std::string&) {
         EXPECT_EQ(c.schedule, "every 1h");
         EXPECT_EQ(c.model, "auto");
         EXPECT_EQ(c.agent, "codex");
       }},
      {"prompt body", json{{"prompt_body", "New prompt."}},
       [](const PipeConfig&, const std::string& body) { EXPECT_EQ(body, "New prompt."); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipesFolder p;
    p.write("cfg", base);
    p.load();
    ScopedLogCapture logs;
    ASSERT_TRUE(run(p.manager->update_pipe_config("cfg", c.patch)));
    auto parsed = parse_pipe_md(p.read("cfg"));
    ASSERT_TRUE(parsed);
    c.check(parsed->config, parsed->body);
    auto entry = p.entry("cfg");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->raw_content, p.read("cfg"));
    EXPECT_EQ(entry->prompt_body, parsed->body);
    if (c.name == "bad trigger kept") {
      EXPECT_TRUE(logs->contains("invalid trigger config for 'cfg'")) << logs->dump();
    }
  }
}

TEST(UpdatePipeConfig, EmptyPatchNormalisesAndEnabledSavesTheOverride) {
  PipesFolder p;
  p.write("n", "---\nenabled:    true\nschedule: every 1h\n---\n\n  Hi  \n");
  ASSERT_TRUE(run(p.manager->update_pipe_config("n", json::object())));
  auto parsed = parse_pipe_md(p.read("n"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(p.read("n"), serialize_pipe_md(parsed->config, parsed->body).value());
  EXPECT_FALSE(fs::exists(p.pipes / kLocalOverridesFile));

  ASSERT_TRUE(run(p.manager->update_pipe_config("n", json{{"enabled", false}})));
  EXPECT_EQ(read_local_overrides(p.pipes), (LocalOverrides{{"n", false}}));
  EXPECT_FALSE(parse_pipe_md(p.read("n"))->config.enabled);
}

TEST(StopPipe, KillsThroughTheCellAndCancelsTheExecution) {
  PipesFolder p;
  p.write("busy", md("schedule: manual\n"));
  p.load();
  const auto id = run(p.store->create_execution("busy", "manual", "auto", std::nullopt)).value();
  ASSERT_TRUE(run(p.store->mark_running(id, 77)));
  p.mark_running("busy", 77, id);
  ASSERT_TRUE(run(p.manager->stop_pipe("busy")));
  EXPECT_EQ(p.agent->kills(), std::vector<std::uint32_t>{77});
  auto rows = run(p.store->list_executions("busy", 10)).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "cancelled");
  EXPECT_EQ(rows[0].error_type, std::optional<std::string>("cancelled"));
  EXPECT_FALSE(rows[0].error_message);

  // Between attempts: no kill, the execution still ends.
  const auto id2 = run(p.store->create_execution("busy", "manual", "auto", std::nullopt)).value();
  p.mark_running("busy", 0, id2);
  ASSERT_TRUE(run(p.manager->stop_pipe("busy")));
  EXPECT_EQ(p.agent->kills().size(), 1u);
  EXPECT_EQ(run(p.store->list_executions("busy", 10)).value()[0].status, "cancelled");

  // Nothing running: nothing done, no error.
  ASSERT_TRUE(run(p.manager->stop_pipe("busy")));
  ASSERT_TRUE(run(p.manager->stop_pipe("never-installed")));
  EXPECT_EQ(p.agent->kills().size(), 1u);
}

// A connection a pipe lists counts only when saved, enabled and holding a credential; with no
// directory every one is missing.
TEST(ConnectionDirectory, MissingConnectionsFollowTheConfiguredRule) {
  struct Fixture final : ConnectionDirectory {
    std::optional<ConnectionCredentials> saved_credentials(std::string_view id) const override {
      if (id == "gmail") return ConnectionCredentials{std::nullopt, {{"token", "x"}}, true};
      if (id == "off") return ConnectionCredentials{std::nullopt, {{"token", "x"}}, false};
      if (id == "empty") return ConnectionCredentials{std::nullopt, {}, true};
      return std::nullopt;
    }
  };
  const std::vector<std::string> ids = {"gmail", "off", "empty", "never"};
  EXPECT_EQ(missing_connections(Fixture{}, ids), (std::vector<std::string>{"off", "empty", "never"}));
  EXPECT_EQ(missing_connections(ConnectionDirectory{}, ids), ids);
  EXPECT_TRUE(ConnectionDirectory{}.mcp_servers().value().empty());
}

}  // namespace changes_test
