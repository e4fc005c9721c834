// `record` with its pipes as a process: an agent a crashed run left behind is ended, the built-in
// pipes are seeded, the scheduler runs and stops with the engine, and /pipes is served.
#include <csignal>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/pipes/run_pid.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/http_call.hpp"

#include "../record_support.hpp"

namespace vistrel::engine::record {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Engine;
using test::expect_in_order;
namespace vt = vistrel::agents::testing;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "vl-pipes-record-0123456789abcdef";

std::string read_text(const fs::path& p) { return test::slurp(p); }

TEST(RecordPipes, StartUpEndsOrphansSeedsTemplatesServesPipesAndStopsTheScheduler) {
  Engine e;
  const auto pipes_dir = e.dir.path() / "pipes";
  // A hanging agent of a crashed run, recorded with its identity, and a stale "0".
  const auto orphan_dir = pipes_dir / "orphan";
  fs::create_directories(orphan_dir);
  vt::write_script(orphan_dir, json::array({{{"hang", true}}}));
  auto agent = core::spawn(core::Command(vt::fake_pi().string()).cwd(orphan_dir).new_session(true));
  ASSERT_TRUE(agent.has_value());
  ASSERT_TRUE(vistrel::testing::eventually([&] { return fs::exists(orphan_dir / ".fake-pi/attempt-1.json"); }));
  pipes::write_run_pid(pipes_dir, "orphan", static_cast<std::uint32_t>(agent->pid()));
  fs::create_directories(pipes_dir / "stale");
  std::ofstream(pipes_dir / "stale" / "run.pid") << "0";

  const auto port = test::free_port();
  e.env = {{"VISTREL_API_KEY", std::string(kKey)}, {"VISTREL_PI_PATH", vt::fake_pi().string()}};
  e.start(e.record_args(port));
  ASSERT_TRUE(e.wait_for_output("Server listening on 127.0.0.1:", 30s)) << e.output();

  // The orphan's group was terminated before the scheduler started; both pid files are gone.
  auto ended = agent->wait_for(5s);
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << e.output();
  expect_in_order(e.output(), {fmt::format("startup: killing orphaned pipe 'orphan' process {}", agent->pid()),
                               "pipe scheduler started", "Server listening on"});
  for (const char* name : {"orphan", "stale"}) {
    EXPECT_FALSE(fs::exists(pipes_dir / name / "run.pid")) << name;
    EXPECT_FALSE(fs::exists(pipes_dir / name / "run.identity")) << name;
  }

  // The templates are on disk; the meeting summary is seeded off.
  for (const char* name :
       {"day-recap", "standup-update", "ai-habits", "time-breakdown", "video-export", "meeting-summary"})
    EXPECT_TRUE(fs::exists(pipes_dir / name / "pipe.md")) << name;
  EXPECT_NE(read_text(pipes_dir / "meeting-summary" / "pipe.md").find("enabled: false"), std::string::npos);

  // /pipes answers with the key and lists the seeded pipes; without it the request is refused.
  const auto url = fmt::format("http://127.0.0.1:{}/pipes", port);
  auto listed = vistrel::testing::http_call("GET", url, "", {fmt::format("Authorization: Bearer {}", kKey)});
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto body = json::parse(listed.body);
  std::vector<std::string> names;
  for (const auto& p : body["data"]) names.push_back(p["config"]["name"].get<std::string>());
  EXPECT_NE(std::find(names.begin(), names.end(), "meeting-summary"), names.end()) << listed.body;
  EXPECT_EQ(vistrel::testing::http_call("GET", url, "", {}).status, 403);

  ::kill(e.pid, SIGINT);
  EXPECT_EQ(e.wait_exit(), 0) << e.output();
  const auto out = e.output();
  expect_in_order(out, {"received ctrl+c, initiating shutdown", "shutdown complete"});
  EXPECT_EQ(out.find("pipe scheduler did not stop"), std::string::npos) << out;
}

TEST(RecordPipes, APipesFolderThatCannotBeMadeLeavesTheEngineRunningWithoutPipes) {
  Engine e;
  std::ofstream(e.dir.path() / "pipes") << "not a folder";
  const auto port = test::free_port();
  e.env = {{"VISTREL_API_KEY", std::string(kKey)}};
  e.start(e.record_args(port));
  ASSERT_TRUE(e.wait_for_output("Server listening on 127.0.0.1:", 30s)) << e.output();
  EXPECT_NE(e.output().find("failed to load pipes: cannot create"), std::string::npos) << e.output();
  auto listed = vistrel::testing::http_call("GET", fmt::format("http://127.0.0.1:{}/pipes", port), "",
                                            {fmt::format("Authorization: Bearer {}", kKey)});
  EXPECT_NE(listed.status, 200) << listed.body;
  ::kill(e.pid, SIGINT);
  EXPECT_EQ(e.wait_exit(), 0) << e.output();
}

}  // namespace
}  // namespace vistrel::engine::record
