// File-write confinement of a restricted pipe's agent: writes land only in its folder and the
// agent's own; an unrestricted pipe is not confined.
#include "vistrel/agents/sandbox.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace va = vistrel::agents;
namespace vt = vistrel::agents::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (va::landlock_abi_version() <= 0) GTEST_SKIP() << "this kernel has no Landlock: the run is not confined";
    home_ = std::make_unique<vt::TempHome>();
    dir_ = vt::make_temp_dir("pipe");
    outside_ = vt::make_temp_dir("outside");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(outside_, ec);
  }
  json run_writing(const vistrel::pipes::PipePermissions& perms) {
    EXPECT_FALSE(vistrel::pipes::write_pipe_permissions_file(dir_, perms));
    const auto agent_dir = home_->home / ".pi" / "agent";
    vt::write_script(
        dir_, json::array({{{"writes",
                             {(dir_ / "inside.txt").string(), (dir_ / "sub").string() + "-x",
                              (outside_ / "outside.txt").string(), (agent_dir / "ok.txt").string(), "/dev/null"}}}}));
    auto executor = va::pi_executor_new(std::nullopt, vt::fake_options("http://127.0.0.1:9/v1"));
    auto rt = vistrel::runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
    EXPECT_TRUE(rt.has_value());
    va::AgentRunArgs args;
    args.prompt = "write";
    args.model = "m";
    args.provider = "ollama";
    args.workdir = dir_;
    auto out = (*rt)->block_on(executor->run(args));
    EXPECT_TRUE(out.has_value() && out->has_value());
    return vt::read_record(dir_, 1);
  }
  std::unique_ptr<vt::TempHome> home_;
  fs::path dir_, outside_;
};

TEST_F(Sandbox, ARestrictedPipeWritesOnlyInItsFolder) {
  vistrel::pipes::PipePermissions perms;
  perms.pipe_name = "p";
  perms.use_default_allowlist = true;
  perms.pipe_dir = dir_.string();
  const auto rec = run_writing(perms);
  const auto& w = rec["writes"];
  EXPECT_EQ(w[(dir_ / "inside.txt").string()], "ok");
  EXPECT_EQ(w[(dir_ / "sub").string() + "-x"], "ok");
  EXPECT_EQ(w[(outside_ / "outside.txt").string()], "EACCES");
  EXPECT_EQ(w[(home_->home / ".pi" / "agent" / "ok.txt").string()], "ok");
  EXPECT_EQ(w["/dev/null"], "ok");
  EXPECT_FALSE(fs::exists(outside_ / "outside.txt"));
  // Its temporary and cache folders are inside the pipe's.
  EXPECT_EQ(rec["env"]["TMPDIR"], (dir_ / ".tmp").string());
  EXPECT_EQ(rec["env"]["XDG_CACHE_HOME"], (dir_ / ".cache").string());
}

TEST_F(Sandbox, AnUnrestrictedPipeIsNotConfined) {
  // "none": no rules, no default allowlist; the folder alone confines nothing.
  vistrel::pipes::PipePermissions perms;
  perms.pipe_name = "p";
  perms.pipe_dir = dir_.string();
  const auto rec = run_writing(perms);
  EXPECT_EQ(rec["writes"][(outside_ / "outside.txt").string()], "ok");
  EXPECT_FALSE(rec["env"].contains("XDG_CACHE_HOME"));
}

TEST_F(Sandbox, ConfinementBindsOnlyTheChild) {
  va::WriteConfinement rules;
  rules.dirs.push_back(dir_);
  rules.files.emplace_back("/dev/null");  // the child's standard input
  vistrel::core::Command cmd("/bin/sh");
  cmd.args({"-c", "echo x > \"$0\"", (outside_ / "child.txt").string()});
  auto child = va::spawn_confined(cmd, rules);
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->success());
  // This process is as free as before.
  std::ofstream(outside_ / "parent.txt") << "x";
  EXPECT_TRUE(fs::exists(outside_ / "parent.txt"));
}

}  // namespace
