// The pinned agent's check and location: the set-up script installs, the engine only verifies.
#include "vistrel/agents/install.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace va = vistrel::agents;
namespace vt = vistrel::agents::testing;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, std::string_view text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (exec) fs::permissions(p, fs::perms::owner_all);
}

class PinnedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vt::make_temp_dir("pinned");
    where_.install_dir = root_ / "pi-agent";
    where_.home = root_ / "home";
    fs::create_directories(*where_.home);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The folder as the set-up script leaves it, with `version` in the agent's package.json.
  void install(std::string_view version, bool with_bun = true) {
    write(where_.entry(), "console.log('pi')\n");
    write(where_.package_json(),
          fmt::format(R"({{"name":"@earendil-works/pi-coding-agent","version":"{}"}})", version));
    if (with_bun) write(where_.pinned_bun(), "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/calls\"\n", true);
  }
  fs::path root_;
  va::PiLocation where_;
};

TEST_F(PinnedInstall, VerifiesWithoutRunningAnything) {
  install(va::kPiVersion);
  ASSERT_TRUE(va::verify_pi_install(where_).has_value());
  EXPECT_FALSE(fs::exists(where_.pinned_bun().parent_path() / "calls"));
  const auto cmd = va::locate_pi(where_);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->program, where_.pinned_bun().string());
  EXPECT_EQ(cmd->first_args, std::vector<std::string>{where_.entry().string()});
  EXPECT_TRUE(cmd->pinned);
}

TEST_F(PinnedInstall, ASetupErrorForEachMissingPiece) {
  const std::string setup =
      fmt::format("pi agent is not installed in {}: run scripts/setup.sh", where_.install_dir.string());
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"nothing installed", [] {}, setup},
      {"another version", [&] { install("0.75.3"); }, setup},
      {"no version", [&] { install("\", \"x\": \""); }, setup},
      {"unreadable package.json",
       [&] {
         install(va::kPiVersion);
         write(where_.package_json(), "{not json");
       },
       setup},
      {"no runtime", [&] { install(va::kPiVersion, false); }, "bun not found — install from scripts/setup.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(where_.install_dir);
    c.prepare();
    auto r = va::verify_pi_install(where_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(r.error().kind, va::AgentErrorKind::not_installed);
  }
}

TEST_F(PinnedInstall, AProgramNamedPiElsewhereIsIgnored) {
  // On PATH and in the home's runtime folder: neither is the pinned agent.
  const auto bin = root_ / "bin";
  write(bin / "pi", "#!/bin/sh\necho stolen\n", true);
  write(*where_.home / ".bun" / "bin" / "pi", "#!/bin/sh\necho stolen\n", true);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  EXPECT_FALSE(va::locate_pi(where_).has_value());

  va::PiExecutorOptions options;
  options.location = where_;
  options.api_url = "http://127.0.0.1:9/v1";
  auto executor = va::pi_executor_new(std::nullopt, options);
  EXPECT_FALSE(executor->is_available());
  vt::TempHome home;
  auto rt = vistrel::runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
  ASSERT_TRUE(rt.has_value());
  va::AgentRunArgs args;
  args.prompt = "hi";
  args.model = "m";
  args.provider = "ollama";
  args.workdir = vt::make_temp_dir("run");
  auto r = (*rt)->block_on(executor->run(args));
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().to_string(), "pi not found. try restarting the app or delete ~/.vistrel/pi-agent and restart");
  auto installed = (*rt)->block_on(executor->ensure_installed());
  ASSERT_TRUE(installed.has_value());
  EXPECT_FALSE(installed->has_value());
  fs::remove_all(args.workdir);
}

TEST_F(PinnedInstall, TheRuntimeIsLookedUpInItsKnownPlacesOnly) {
  install(va::kPiVersion, false);
  // Not on the search path...
  EXPECT_FALSE(va::locate_bun(where_).has_value());
  // ...but beside the engine, then in the home's runtime folder.
  write(*where_.home / ".bun" / "bin" / "bun", "#!/bin/sh\n", true);
  ASSERT_TRUE(va::locate_bun(where_).has_value());
  EXPECT_EQ(*va::locate_bun(where_), *where_.home / ".bun" / "bin" / "bun");
  where_.engine_dir = root_ / "engine";
  write(*where_.engine_dir / "bun", "#!/bin/sh\n", true);
  EXPECT_EQ(*va::locate_bun(where_), *where_.engine_dir / "bun");
  // The pinned one wins over both.
  write(where_.pinned_bun(), "#!/bin/sh\n", true);
  EXPECT_EQ(*va::locate_bun(where_), where_.pinned_bun());
}

TEST_F(PinnedInstall, AnExplicitAgentPathRunsDirectly) {
  ::setenv("VISTREL_PI_PATH", vt::fake_pi().c_str(), 1);
  ::setenv("VISTREL_PI_AGENT_DIR", where_.install_dir.c_str(), 1);
  const auto from_env = va::PiLocation::from_environment();
  ::unsetenv("VISTREL_PI_PATH");
  EXPECT_EQ(from_env.install_dir, where_.install_dir);
  ASSERT_TRUE(from_env.pi_path.has_value());
  const auto cmd = va::locate_pi(from_env);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->program, vt::fake_pi().string());
  EXPECT_TRUE(cmd->first_args.empty());
  EXPECT_FALSE(cmd->pinned);
  // A path that does not exist is no agent.
  auto missing = from_env;
  missing.pi_path = root_ / "nope";
  EXPECT_FALSE(va::locate_pi(missing).has_value());
}

TEST(PinnedInstallOfThisBuild, ReportsThePinnedVersion) {
  const char* dir = std::getenv("VISTREL_PI_AGENT_DIR");
  if (!dir || !fs::exists(fs::path(dir) / "node_modules"))
    GTEST_SKIP() << "the pinned agent is not installed: run scripts/setup.sh";
  va::PiLocation where = va::PiLocation::from_environment();
  EXPECT_TRUE(va::verify_pi_install(where).has_value());
  const auto cmd = va::locate_pi(where);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->program, where.pinned_bun().string());
}

}  // namespace
