// The pipe registry: loading the pipes folder, throttled discovery, statuses and their JSON
// orders, the accessors and the diagnosis of a pipe that is not in the table.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/testing/memory_execution_store.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/runtime/watch.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "test_runtime.hpp"

namespace registry_test {

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::pipes;
using namespace std::chrono_literals;
using log::Level;
using vistrel::testing::ScopedLogCapture;
using vistrel::testing::TempDir;

using vistrel::pipes::test::rt;
using vistrel::pipes::test::run;
using vistrel::pipes::test::vclock;

std::string md(std::string_view front, std::string_view body = "Do the thing.") {
  return fmt::format("---\n{}---\n\n{}\n", front, body);
}

struct Registry {
  TempDir dir{"registry"};
  fs::path pipes = dir.path() / "pipes";
  std::shared_ptr<pipes::testing::MemoryExecutionStore> store =
      std::make_shared<pipes::testing::MemoryExecutionStore>();
  std::shared_ptr<PipeManager> manager;

  explicit Registry(bool with_store = true) {
    fs::create_directories(pipes);
    manager = pipe_manager_new(pipes, {}, with_store ? store : nullptr, 3030);
  }
  void write(const std::string& name, std::string_view text, std::string_view file = "pipe.md") const {
    fs::create_directories(pipes / name);
    std::ofstream(pipes / name / file, std::ios::binary | std::ios::trunc) << text;
  }
  std::set<std::string> names() const {
    return run([](std::shared_ptr<PipeManager> m) -> boost::asio::awaitable<std::set<std::string>> {
      auto table = co_await m->pipes->lock();
      std::set<std::string> out;
      for (const auto& [name, entry] : *table) out.insert(name);
      co_return out;
    }(manager));
  }
  PipeStatus status(const std::string& name) const {
    auto s = run(manager->get_pipe(name));
    if (!s) ADD_FAILURE() << name << " is not in the table";
    return s.value_or(PipeStatus{});
  }
};

TEST(PipeRegistry, LoadTakesFolderNamesOverridesAndSkipsWhatIsNoPipe) {
  Registry r;
  r.write("plain", md("schedule: every 1h\n", "  Hello  "));
  r.write("renamed", md("name: other\n"));
  r.write("off-by-override", md("enabled: true\n"));
  r.write("on-by-override", md("enabled: false\n"));
  r.write("disabled-in-file", md("enabled: false\n"));
  fs::create_directories(r.pipes / "no-pipe-md");
  r.write("broken", "no front matter\n");
  r.write("not-text", "---\nschedule: manual\n---\n\n\xff\xfe\n");
  ASSERT_TRUE(run(save_local_override(r.pipes, "off-by-override", false)));
  ASSERT_TRUE(run(save_local_override(r.pipes, "on-by-override", true)));
  ASSERT_TRUE(run(mark_favorite(r.pipes, "plain", true)));
  ASSERT_TRUE(run(write_tombstones(r.pipes, {{"gone", {"2026-01-01T00:00:00+00:00", {}}}})));

  ScopedLogCapture logs({.min_level = Level::debug});
  run(r.manager->load_pipes());
  EXPECT_EQ(r.names(),
            (std::set<std::string>{"plain", "renamed", "off-by-override", "on-by-override", "disabled-in-file"}));

  struct Case {
    const char* name;
    bool enabled;
  };
  for (const Case& c : {Case{"plain", true}, Case{"renamed", true}, Case{"off-by-override", false},
                        Case{"on-by-override", true}, Case{"disabled-in-file", false}}) {
    auto s = r.status(c.name);
    EXPECT_EQ(s.config.name, c.name);
    EXPECT_EQ(s.config.enabled, c.enabled) << c.name;
    EXPECT_TRUE(logs->has(Level::info, fmt::format("loaded pipe: {}", c.name))) << c.name;
  }
  auto plain = r.status("plain");
  EXPECT_EQ(plain.prompt_body, "Hello");
  EXPECT_EQ(plain.raw_content, md("schedule: every 1h\n", "  Hello  "));
  EXPECT_EQ(plain.config.schedule, "every 1h");

  EXPECT_TRUE(logs->has(Level::info, fmt::format("loaded 5 pipes from {}", r.pipes.string()))) << logs->dump();
  EXPECT_TRUE(
      logs->has(Level::warn, "pipe 'broken': failed to parse pipe.md: pipe.md must start with --- (YAML front-matter)"))
      << logs->dump();
  EXPECT_EQ(logs->count(Level::warn, "pipe 'not-text': failed to read pipe.md: "), 1u);
  EXPECT_EQ(logs->count("no-pipe-md"), 0u);  // skipped without a word

  // A reload replaces the table wholesale; a folder that cannot be listed leaves it empty.
  fs::remove_all(r.pipes / "plain");
  run(r.manager->load_pipes());
  EXPECT_FALSE(r.names().contains("plain"));
  fs::remove_all(r.pipes);
  logs->clear();
  run(r.manager->load_pipes());
  EXPECT_TRUE(r.names().empty());
  EXPECT_EQ(logs->count(Level::warn, fmt::format("could not read pipes dir {}: ", r.pipes.string())), 1u);
}

// The throttle reads the runtime's (virtual) clock: a first discovery always scans, one 1 s after
// a completed scan does not, one 2 s after does.
TEST(PipeRegistry, DiscoveryIsThrottledAndAddsOnlyNewPipes) {
  Registry r;
  r.write("first", md("schedule: manual\n"));
  run(r.manager->load_pipes());
  r.write("second", md("schedule: manual\n"));
  r.write("first", md("schedule: every 5m\n"));  // known pipes are never re-read by discovery

  ScopedLogCapture logs;
  run(r.manager->discover_new_pipes());
  EXPECT_EQ(r.names(), (std::set<std::string>{"first", "second"}));
  EXPECT_TRUE(logs->has(Level::info, "discovered new pipe: second"));
  EXPECT_EQ(r.status("first").config.schedule, "manual");

  struct Step {
    std::chrono::milliseconds advance;
    bool scans;
  };
  const Step steps[] = {{0ms, false}, {1000ms, false}, {999ms, false}, {1ms, true}, {1000ms, false}, {1000ms, true}};
  int n = 0;
  for (const auto& step : steps) {
    vclock()->advance(step.advance);
    const std::string name = fmt::format("new-{}", n++);
    r.write(name, md("schedule: manual\n"));
    run(r.manager->discover_new_pipes());
    if (step.scans) {
      EXPECT_TRUE(r.names().contains(name)) << name;
    } else {
      EXPECT_FALSE(r.names().contains(name)) << name;
    }
    vclock()->advance(0ms);
  }

  // A scan that cannot list the folder does not count: the next call scans again at once.
  vclock()->advance(2s);
  const fs::path aside = r.dir.path() / "aside";
  fs::rename(r.pipes, aside);
  logs->clear();
  run(r.manager->discover_new_pipes());
  run(r.manager->discover_new_pipes());
  EXPECT_EQ(logs->count(Level::warn, "could not read pipes dir "), 2u) << logs->dump();
  EXPECT_FALSE(r.names().empty());  // nothing dropped when the folder cannot be read
  fs::rename(aside, r.pipes);
}

TEST(PipeRegistry, RemovedFolderStaysWhileItsRunIsInProgress) {
  Registry r;
  r.write("busy", md("schedule: manual\n"));
  r.write("idle", md("schedule: manual\n"));
  run(r.manager->load_pipes());
  run([](std::shared_ptr<PipeManager> m) -> boost::asio::awaitable<void> {
    auto running = co_await m->running_pids->lock();
    running->emplace("busy", std::make_shared<std::atomic<std::uint32_t>>(4242));
  }(r.manager));
  fs::remove_all(r.pipes / "busy");
  fs::remove_all(r.pipes / "idle");

  ScopedLogCapture logs;
  vclock()->advance(3s);
  run(r.manager->discover_new_pipes());
  EXPECT_EQ(r.names(), std::set<std::string>{"busy"});
  EXPECT_TRUE(logs->has(Level::info, "pipe directory removed, unloading: idle"));
  EXPECT_TRUE(r.status("busy").is_running);

  run([](std::shared_ptr<PipeManager> m) -> boost::asio::awaitable<void> {
    auto running = co_await m->running_pids->lock();
    running->erase("busy");
  }(r.manager));
  vclock()->advance(3s);
  run(r.manager->discover_new_pipes());
  EXPECT_TRUE(r.names().empty());
  EXPECT_TRUE(logs->has(Level::info, "pipe directory removed, unloading: busy"));
}

// A status draws on the table entry, the run maps, the execution store and, for locally_modified,
// the file as it is on disk now.
TEST(PipeRegistry, StatusSourcesAndLocallyModified) {
  Registry r;
  const std::string body = "Summarise my day.";
  const std::string hash = pipe_content_hash(body);
  const std::string store_front = fmt::format("source_slug: daily\ninstalled_version: 7\nsource_hash: \"{}\"\n", hash);
  r.write("local", md("schedule: manual\n", body));
  r.write("unchanged", md(store_front, body));
  r.write("edited", md(store_front, body));
  r.write("vanished", md(store_front, body));
  r.write("unparsable", md(store_front, body));
  run(r.manager->load_pipes());
  r.write("edited", md(store_front, body + " And tomorrow's."));
  fs::remove(r.pipes / "vanished" / "pipe.md");
  r.write("unparsable", "no longer front matter");

  struct Case {
    const char* name;
    std::optional<bool> locally_modified;
  };
  for (const Case& c : {Case{"local", std::nullopt}, Case{"unchanged", false}, Case{"edited", true},
                        Case{"vanished", false}, Case{"unparsable", true}}) {
    auto s = r.status(c.name);
    EXPECT_EQ(s.locally_modified, c.locally_modified) << c.name;
    auto json = core::parse_json(pipe_status_json(s, PipeStatusOrder::declared));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->contains("locally_modified"), c.locally_modified.has_value()) << c.name;
    EXPECT_EQ(json->contains("source_slug"), std::string_view(c.name) != "local") << c.name;
  }
  auto unchanged = r.status("unchanged");
  EXPECT_EQ(unchanged.source_slug, "daily");
  EXPECT_EQ(unchanged.installed_version, 7);

  // Runs: the newest record gives last_run/last_success/last_error; the maps give the rest.
  const auto t0 = RunLogTime{} + std::chrono::hours(24 * 20000);
  run([&](std::shared_ptr<PipeManager> m) -> boost::asio::awaitable<void> {
    {
      auto logs = co_await m->recent_run_logs->lock();
      (*logs)["local"].push_back(PipeRunLog{"local", t0, t0 + 1s, true, "out", ""});
      (*logs)["local"].push_back(PipeRunLog{"local", t0 + 1h, t0 + 1h + 500ms, false, "", "rate limited"});
      (*logs)["unchanged"].push_back(PipeRunLog{"unchanged", t0, t0 + 2s, true, "ok", "noise"});
    }
    auto executions = co_await m->current_executions->lock();
    (*executions)["local"] = 17;
  }(r.manager));
  run(r.store->record_scheduler_run("local", false));
  run(r.store->record_scheduler_run("local", false));

  auto local = r.status("local");
  EXPECT_EQ(local.last_run, t0 + 1h + 500ms);
  EXPECT_EQ(local.last_success, false);
  EXPECT_EQ(local.last_error, "rate limited");
  EXPECT_EQ(local.current_execution_id, 17);
  EXPECT_EQ(local.consecutive_failures, 2);
  EXPECT_FALSE(local.is_running);
  unchanged = r.status("unchanged");
  EXPECT_EQ(unchanged.last_success, true);
  EXPECT_EQ(unchanged.last_error, std::nullopt);  // a successful run shows no error, whatever its stderr
  EXPECT_EQ(r.status("edited").last_run, std::nullopt);

  auto listed = run(r.manager->list_pipes());
  ASSERT_EQ(listed.size(), 5u);
  auto it = std::find_if(listed.begin(), listed.end(), [](const PipeStatus& s) { return s.config.name == "local"; });
  ASSERT_NE(it, listed.end());
  EXPECT_EQ(it->consecutive_failures, 2);
  EXPECT_EQ(it->current_execution_id, 17);

  // A store that fails leaves the count at 0 and fails neither call.
  r.store->fail_with("disk I/O error");
  EXPECT_EQ(r.status("local").consecutive_failures, 0);
  for (const auto& s : run(r.manager->list_pipes())) EXPECT_EQ(s.consecutive_failures, 0) << s.config.name;
  auto executions = run(r.manager->get_pipe_executions("local", 5));
  ASSERT_FALSE(executions);
  EXPECT_NE(executions.error().to_string().find("disk I/O error"), std::string::npos);
}

TEST(PipeRegistry, StatusJsonHasOneBuilderAndTwoKeyOrders) {
  PipeStatus s;
  s.config.name = "p";
  s.last_run = RunLogTime{} + std::chrono::hours(24 * 20000) + 250ms;
  s.last_success = true;
  s.source_slug = "p-store";
  s.installed_version = 3;
  s.locally_modified = false;
  const std::vector<std::string> declared = {"config",
                                             "last_run",
                                             "last_success",
                                             "is_running",
                                             "prompt_body",
                                             "raw_content",
                                             "last_error",
                                             "current_execution_id",
                                             "consecutive_failures",
                                             "source_slug",
                                             "installed_version",
                                             "locally_modified"};
  auto keys = [](const std::string& text) {
    std::vector<std::string> out;
    auto doc = core::parse_json(text);
    if (!doc) return out;
    for (const auto& [k, v] : doc->items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(pipe_status_json(s, PipeStatusOrder::declared)), declared);
  auto sorted = declared;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys(pipe_status_json(s, PipeStatusOrder::sorted)), sorted);

  auto doc = core::parse_json(pipe_status_json(s, PipeStatusOrder::declared));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["last_run"], "2024-10-04T00:00:00.250Z");
  EXPECT_TRUE((*doc)["last_error"].is_null());
  EXPECT_TRUE((*doc)["current_execution_id"].is_null());
  EXPECT_EQ((*doc)["consecutive_failures"], 0);

  // The three optional keys go when they have no value; the nullable ones stay as null.
  PipeStatus bare;
  auto bare_keys = keys(pipe_status_json(bare, PipeStatusOrder::declared));
  EXPECT_EQ(bare_keys, std::vector<std::string>(declared.begin(), declared.begin() + 9));

  const std::string pretty = pipe_statuses_pretty({bare});
  EXPECT_TRUE(pretty.starts_with("[\n  {\n    \"config\": ")) << pretty;
  EXPECT_FALSE(pretty.ends_with("\n"));
}

// The run log record: its keys in order, times in UTC with the fewest fraction digits that hold
// them, and the file form without a final line break.
TEST(PipeRunLogJson, KeysTimesAndFileForm) {
  const auto t = RunLogTime{} + std::chrono::hours(24 * 20526) + 8h;  // 2026-03-14T08:00:00Z
  struct Case {
    RunLogTime::duration fraction;
    const char* text;
  };
  for (const Case& c : {Case{0ns, "2026-03-14T08:00:00Z"}, Case{250ms, "2026-03-14T08:00:00.250Z"},
                        Case{1us, "2026-03-14T08:00:00.000001Z"}, Case{7ns, "2026-03-14T08:00:00.000000007Z"}}) {
    EXPECT_EQ(run_log_time_text(t + c.fraction), c.text);
  }
  const PipeRunLog log{"daily", t, t + 90s, false, "{\"type\":\"done\"}", "timed out after 600s"};
  EXPECT_EQ(pipe_run_log_json(log),
            R"({"pipe_name":"daily","started_at":"2026-03-14T08:00:00Z","finished_at":"2026-03-14T08:01:30Z",)"
            R"("success":false,"stdout":"{\"type\":\"done\"}","stderr":"timed out after 600s"})");
  EXPECT_EQ(pipe_run_log_pretty(log),
            "{\n  \"pipe_name\": \"daily\",\n  \"started_at\": \"2026-03-14T08:00:00Z\",\n  \"finished_at\": "
            "\"2026-03-14T08:01:30Z\",\n  \"success\": false,\n  \"stdout\": \"{\\\"type\\\":\\\"done\\\"}\",\n  "
            "\"stderr\": \"timed out after 600s\"\n}");
}

TEST(PipeRegistry, LookupsOfAbsentNamesAndTheStorelessManager) {
  Registry r(false);
  r.write("solo", md("schedule: manual\n"));
  run(r.manager->load_pipes());
  EXPECT_FALSE(run(r.manager->get_pipe("absent")));
  EXPECT_FALSE(run(r.manager->get_pipe("../solo")));
  EXPECT_EQ(r.status("solo").consecutive_failures, 0);
  auto executions = run(r.manager->get_pipe_executions("solo", 10));
  ASSERT_TRUE(executions);
  EXPECT_TRUE(executions->empty());
  EXPECT_TRUE(run(r.manager->get_recent_runs("solo")).empty());

  run([](std::shared_ptr<PipeManager> m) -> boost::asio::awaitable<void> {
    auto logs = co_await m->recent_run_logs->lock();
    for (int i = 0; i < 3; ++i) (*logs)["solo"].push_back(PipeRunLog{"solo", {}, {}, true, std::to_string(i), ""});
  }(r.manager));
  auto runs = run(r.manager->get_recent_runs("solo"));
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs.front().stdout_text, "0");  // oldest first
  EXPECT_EQ(runs.back().stdout_text, "2");
}

TEST(PipeRegistry, ExecutionsComeFromTheStoreNewestFirst) {
  Registry r;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(r.store->create_execution("p", "manual", "auto", std::nullopt)));
  auto rows = run(r.manager->get_pipe_executions("p", 2));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_GT((*rows)[0].id, (*rows)[1].id);
}

TEST(PipeRegistry, ExplainMissingPipeNamesTheFirstThingWrong) {
  TempDir dir("explain");
  const fs::path pipes = dir.path() / "pipes";
  auto write = [&](const std::string& name, std::string_view text) {
    fs::create_directories(pipes / name);
    std::ofstream(pipes / name / "pipe.md", std::ios::binary) << text;
  };
  fs::create_directories(pipes / "empty");
  write("bad-yaml", "---\nschedule: [unclosed\n---\n\nx\n");
  write("bad-start", "hello");
  write("binary", "---\nschedule: manual\n---\n\n\xff\n");
  write("fine", md("schedule: manual\n"));
  const std::string d = pipes.string();

  struct Case {
    std::string name;
    std::string starts;  // the message's start (parser texts are the reader's)
    std::string ends;
  };
  const Case cases[] = {
      {"ghost",
       "pipe 'ghost' not found \u2014 directory does not exist: " + d +
           "/ghost\nhint: install it first with `vistrel pipe install <source>`",
       ""},
      {"empty", "pipe 'empty' not found \u2014 directory exists but pipe.md is missing: " + d + "/empty/pipe.md", ""},
      {"binary", "pipe 'binary' not found \u2014 could not read pipe.md: ", ""},
      {"bad-start",
       "pipe 'bad-start' not found \u2014 pipe.md has invalid frontmatter: pipe.md must start with --- (YAML "
       "front-matter)\nhint: check the YAML between the --- delimiters in " +
           d + "/bad-start/pipe.md",
       ""},
      {"bad-yaml", "pipe 'bad-yaml' not found \u2014 pipe.md has invalid frontmatter: ",
       "\nhint: check the YAML between the --- delimiters in " + d + "/bad-yaml/pipe.md"},
      {"fine", "pipe 'fine' not found in registry but pipe.md looks valid \u2014 try restarting or listing pipes first",
       ""},
      {"..", "invalid pipe name '..': it must be one folder name", ""},
  };
  for (const auto& c : cases) {
    const std::string text = explain_missing_pipe(pipes, c.name).to_string();
    if (c.ends.empty() && c.starts.find("could not read") == std::string::npos) {
      EXPECT_EQ(text, c.starts) << c.name;
    } else {
      EXPECT_TRUE(text.starts_with(c.starts)) << c.name << ": " << text;
      EXPECT_TRUE(text.ends_with(c.ends)) << c.name << ": " << text;
      EXPECT_GT(text.size(), c.starts.size() + c.ends.size()) << c.name << ": " << text;
    }
  }
}

TEST(PipeRegistry, ConstructionLoadsBreakersAndDestructionStopsTheScheduler) {
  TempDir dir("manager");
  const fs::path pipes = dir.path() / "pipes";
  PersistedState state;
  state.presets["fast"] = PresetBreaker{BreakerState::closed, std::nullopt, 0, 2, 0};
  std::ofstream(dir.path() / "ai_preset_fallback.json") << serialize_persisted_state(state);

  auto manager = pipe_manager_new(pipes, {}, nullptr, 4040);
  EXPECT_FALSE(fs::exists(pipes));  // the pipes folder is not read or made
  EXPECT_EQ(manager->api_port(), 4040);
  EXPECT_EQ(manager->preset_fallback()->file(), dir.path() / "ai_preset_fallback.json");
  EXPECT_EQ(manager->preset_fallback()->snapshot().presets.at("fast").failure_count, 2u);

  // The key is kept, never exported into the engine's environment.
  ::unsetenv("VISTREL_LOCAL_API_KEY");
  EXPECT_FALSE(manager->has_local_api_key());
  manager->set_local_api_key("sk-local");
  EXPECT_TRUE(manager->has_local_api_key());
  EXPECT_EQ(manager->local_api_key(), "sk-local");
  EXPECT_EQ(std::getenv("VISTREL_LOCAL_API_KEY"), nullptr);

  auto [tx, rx] = runtime::watch::channel<bool>(false);
  auto task = rt().spawn("scheduler", [](runtime::watch::Receiver<bool> rx) -> boost::asio::awaitable<void> {
    for (;;) {
      if (!co_await rx.changed()) co_return;
    }
  }(std::move(rx)));
  auto joiner = task;
  manager->attach_scheduler(std::move(tx), std::move(task));
  auto generation = manager->scheduler_generation;
  manager.reset();
  EXPECT_EQ(generation->load(), 1u);
  auto ended = rt().block_on(joiner.join());
  ASSERT_TRUE(ended);  // the task finished, by the closed signal or the abort
}

}  // namespace registry_test
