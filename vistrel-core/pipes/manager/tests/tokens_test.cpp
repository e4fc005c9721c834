// Run tokens: the permission file of a prepared run, the agent's extensions, and the token's life
// in the HTTP layer's registry from preparation to the end of the run.
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/server/testing/test_support.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/pipes/run_tokens.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "runs_support.hpp"

namespace vp = vistrel::pipes;
namespace vt = vistrel::agents::testing;
namespace vr = vistrel::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pipes_tokens_test {

using pipes_runs_test::mode_of;
using pipes_runs_test::read_text;

class RunTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<vt::TempHome>();
    rt_ = std::move(*vr::Runtime::create({.worker_threads = 2, .blocking_threads = 2}));
    registry_ = std::make_shared<vistrel::engine::PipeTokenRegistry>();
  }
  fs::path pipe(const std::string& name) {
    const auto dir = home_->data / "pipes" / name;
    fs::create_directories(dir);
    return dir;
  }
  std::string prepare(const fs::path& dir, vp::PipeConfig config, bool auth_on = true,
                      std::shared_ptr<vp::PermissionRegistry> registry = nullptr) {
    if (!registry) registry = registry_;
    auto token = rt_->block_on(vp::prepare_pipe_permissions(dir, std::move(config), registry, auth_on));
    EXPECT_TRUE(token.has_value() && token->has_value());
    return token && *token ? **token : std::string();
  }
  static vp::PipeConfig config(std::string name, vp::PipePermissionsConfig permissions = {}) {
    vp::PipeConfig c;
    c.name = std::move(name);
    c.permissions = std::move(permissions);
    return c;
  }

  std::unique_ptr<vt::TempHome> home_;
  std::unique_ptr<vr::Runtime> rt_;
  std::shared_ptr<vistrel::engine::PipeTokenRegistry> registry_;
};

TEST_F(RunTokens, TokenIsVlPipeAnd128RandomBits) {
  const std::regex form("vl_pipe_[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto t = vp::make_pipe_token();
    EXPECT_TRUE(std::regex_match(t, form)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(RunTokens, FileOfAnUnrestrictedPipeAndItsExtensions) {
  const auto dir = pipe("n");
  const auto token = prepare(dir, config("n"));
  EXPECT_EQ(read_text(dir / ".vistrel-permissions.json"),
            R"({"pipe_name":"n","allow_rules":[],"deny_rules":[],"use_default_allowlist":false,"time_range":null,)"
            R"("days":null,"pipe_token":")" +
                token + R"(","pipe_dir":")" + dir.string() + R"(","privacy_filter":false})");
  EXPECT_EQ(mode_of(dir / ".vistrel-permissions.json"), 0600u);
  // Nothing restricted: no permissions extension; the others are there, the sub-agent only when asked.
  EXPECT_FALSE(fs::exists(dir / ".pi/extensions/vistrel-permissions.ts"));
  EXPECT_TRUE(fs::exists(dir / ".pi/extensions/context-pruning.ts"));
  EXPECT_TRUE(fs::exists(dir / ".pi/extensions/orphan-guard.ts"));
  EXPECT_FALSE(fs::exists(dir / ".pi/extensions/sub-agent.ts"));
  EXPECT_TRUE(fs::exists(dir / ".pi/skills/vistrel-api/SKILL.md"));

  // A reader with a sub-agent: the extension is installed, the record restricts.
  auto reader = config("n", vp::PipePermissionsConfig::word("reader"));
  reader.subagent = true;
  const auto second = prepare(dir, reader);
  EXPECT_NE(second, token);
  EXPECT_TRUE(fs::exists(dir / ".pi/extensions/vistrel-permissions.ts"));
  EXPECT_TRUE(fs::exists(dir / ".pi/extensions/sub-agent.ts"));
  const auto file = vp::read_pipe_permissions_file(dir);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->pipe_token, second);  // the later run's
  EXPECT_TRUE(file->use_default_allowlist);
}

TEST_F(RunTokens, RegisteredUntilTheRunEndsOnTheHttpRegistry) {
  const auto dir = pipe("r");
  const auto first = prepare(dir, config("r", vp::PipePermissionsConfig::word("reader")));
  const auto second = prepare(dir, config("r", vp::PipePermissionsConfig::word("reader")));
  ASSERT_NE(first, second);
  // Both runs' tokens are known, each with the record of its run.
  for (const auto& t : {first, second}) {
    auto held = registry_->lookup(t);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->pipe_name, "r");
    EXPECT_EQ(held->pipe_token, t);
    EXPECT_EQ(held->pipe_dir, dir.string());
    EXPECT_TRUE(held->use_default_allowlist);
  }
  // The first run ends: only its token goes.
  auto released = rt_->block_on([&]() -> boost::asio::awaitable<void> {
    vp::release_pipe_token(registry_, first);
    vp::release_pipe_token(registry_, std::nullopt);
    vp::release_pipe_token(nullptr, second);
    co_return;
  }());
  ASSERT_TRUE(released.has_value());
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (registry_->lookup(first) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(registry_->lookup(first), nullptr);
  EXPECT_NE(registry_->lookup(second), nullptr);
  EXPECT_EQ(registry_->size(), 1u);
}

TEST_F(RunTokens, WithoutRegistryTheFileStillHoldsTheToken) {
  const auto dir = pipe("solo");
  auto token = rt_->block_on(vp::prepare_pipe_permissions(dir, config("solo"), nullptr));
  ASSERT_TRUE(token.has_value() && token->has_value());
  EXPECT_EQ(vp::read_pipe_permissions_file(dir)->pipe_token, **token);
}

TEST_F(RunTokens, AuthOffMakesRestrictionsAdvisory) {
  vistrel::testing::ScopedLogCapture logs;
  const auto dir = pipe("w");
  const std::string line = "pipe 'w': API auth is off, its permissions are advisory";
  prepare(dir, config("w", vp::PipePermissionsConfig::word("writer")), true);
  EXPECT_EQ(logs->count(line), 0u);
  prepare(dir, config("w", vp::PipePermissionsConfig::word("writer")), false);
  prepare(dir, config("w", vp::PipePermissionsConfig::word("writer")), false);
  EXPECT_EQ(logs->count(vistrel::log::Level::warn, line), 2u);
  // Nothing restricted: nothing to warn about.
  prepare(pipe("free"), config("free"), false);
  EXPECT_EQ(logs->count("API auth is off"), 2u);
}

TEST_F(RunTokens, InstallFailuresAreWarningsAndTheRunGoesOn) {
  vistrel::testing::ScopedLogCapture logs;
  const auto dir = pipe("ro");
  // ".pi" is a file: no extension can be written, the permission file still is.
  pipes_runs_test::write_text(dir / ".pi", "x");
  const auto token = prepare(dir, config("ro", vp::PipePermissionsConfig::word("reader")));
  EXPECT_EQ(vp::read_pipe_permissions_file(dir)->pipe_token, token);
  for (const char* what : {"failed to install permissions extension: ", "failed to install context-pruning extension: ",
                           "failed to install orphan-guard extension: ", "failed to install filtered skills: "}) {
    EXPECT_EQ(logs->count(vistrel::log::Level::warn, what), 1u) << what;
  }
  // The file cannot be written (a folder holds its name): a warning, the token is still made.
  const auto other = pipe("blocked");
  fs::create_directories(other / ".vistrel-permissions.json");
  EXPECT_FALSE(prepare(other, config("blocked")).empty());
  EXPECT_EQ(logs->count(vistrel::log::Level::warn, "failed to write permissions file: "), 1u);
}

TEST_F(RunTokens, ThroughTheRequestLayersWithAuthOn) {
  namespace srv = vistrel::engine::server;
  namespace mw = vistrel::engine::middleware;
  auto server = srv::test::test_api_server();
  server.api_auth_enabled = true;
  server.api_key = "vl-0123456789abcdef0123456789abcdef";
  server.pipe_permission_registry = registry_;
  srv::ApiRouterHooks hooks;
  hooks.middleware = mw::middleware_hook();
  auto built = srv::test::build(server, {}, std::move(hooks));
  ASSERT_TRUE(built.has_value());

  const auto token = prepare(pipe("digest"), config("digest", vp::PipePermissionsConfig::word("reader")));
  auto call = [&](srv::Method m, std::string_view path) {
    auto req = srv::Request::make(m, path);
    req.headers.set("host", "localhost:3030");
    req.headers.set("authorization", "Bearer " + token);
    return srv::test::call(built->router, std::move(req));
  };
  // The token is the run's credential: the reader passes its allowlist and nothing else.
  EXPECT_NE(call(srv::Method::get, "/search").status, 403);
  const auto refused = call(srv::Method::post, "/raw_sql");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.bytes(),
            "pipe \"digest\" is not permitted to call POST /raw_sql \u2014 configure `permissions` in pipe.md "
            "frontmatter to grant access");

  // The run ends: the same token is no credential any more.
  srv::test::run([&]() -> boost::asio::awaitable<void> {
    vp::release_pipe_token(registry_, token);
    co_return;
  }());
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (registry_->lookup(token) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  const auto after = call(srv::Method::get, "/search");
  EXPECT_EQ(after.status, 403);
  EXPECT_EQ(after.bytes(), "{\"error\":\"" + std::string(mw::kUnauthorizedMessage) + "\"}");
}

}  // namespace pipes_tokens_test
