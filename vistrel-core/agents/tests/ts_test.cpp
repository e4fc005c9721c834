// The extensions themselves, run on the pinned bun with a stand-in for the agent's extension API.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vistrel/agents/files.hpp"
#include "vistrel/agents/install.hpp"
#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/core/process.hpp"

namespace va = vistrel::agents;
namespace vt = vistrel::agents::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Extensions : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto where = va::PiLocation::from_environment();
    bun_ = where.pinned_bun();
    if (!fs::exists(bun_)) GTEST_SKIP() << "the pinned bun is not installed: run scripts/setup.sh";
    dir_ = vt::make_temp_dir("ext");
    // The texts as the engine writes them.
    ASSERT_TRUE(va::write_context_pruning_extension(dir_).has_value());
    ASSERT_TRUE(va::write_orphan_guard_extension(dir_).has_value());
    ASSERT_TRUE(va::write_permissions_extension(dir_, true).has_value());
    ASSERT_TRUE(va::write_sub_agent_extension(dir_, true).has_value());
    ASSERT_TRUE(va::write_mcp_bridge_extension(dir_).has_value());
    ASSERT_TRUE(va::write_web_search_extension(dir_, "vistrel").has_value());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static fs::path harness() {
    const char* src = std::getenv("VISTREL_TEST_SOURCE_DIR");
    return fs::path(src ? src : ".") / "vistrel-core/agents/testing/ext_harness.ts";
  }
  json run(std::string_view ext, json spec) {
    const auto spec_path = dir_ / "spec.json";
    std::ofstream(spec_path) << spec.dump();
    vistrel::core::Command cmd(bun_.string());
    cmd.args({harness().string(), (dir_ / ".pi" / "extensions" / ext).string(), spec_path.string()})
        .env_set("HOME", dir_.string())
        .env_set("BUN_INSTALL_CACHE_DIR", (dir_ / ".bun-cache").string());
    auto out = vistrel::core::run(cmd, {.timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(out.has_value());
    if (!out) return nullptr;
    EXPECT_TRUE(out->status.success()) << out->stderr_data;
    if (!out->status.success()) return nullptr;
    return json::parse(out->stdout_data);
  }
  fs::path bun_, dir_;
};

json text_result(std::size_t n) {
  return {{"content", json::array({{{"type", "text"}, {"text", std::string(n, 'a')}}})}};
}

TEST_F(Extensions, ContextPruningLimits) {
  json messages = json::array();
  messages.push_back({{"role", "toolResult"},
                      {"content", json::array({{{"type", "text"}, {"text", std::string(501, 'x')}, {"keep", 1}}})}});
  messages.push_back(
      {{"role", "toolResult"}, {"content", json::array({{{"type", "text"}, {"text", std::string(501, 'y')}}})}});
  for (int i = 0; i < 29; ++i) messages.push_back({{"role", "user"}, {"content", "hi"}});
  json at_500 = messages;
  at_500[0]["content"][0]["text"] = std::string(500, 'x');
  const std::string history = "<conversation_history>" + std::string(300, 'h') + "</conversation_history>";
  const json events = json::array({
      {{"event", "tool_result"}, {"payload", text_result(30000)}},
      {{"event", "tool_result"}, {"payload", text_result(30001)}},
      {{"event", "context"}, {"payload", {{"messages", messages}}}},
      {{"event", "context"}, {"payload", {{"messages", at_500}}}},
      // A 100-token window: a message may hold floor(100 * 0.5 * 4) = 200 characters.
      {{"event", "context"},
       {"payload",
        {{"messages", json::array({{{"role", "user"}, {"content", std::string(201, 'z')}},
                                   {{"role", "user"}, {"content", std::string(200, 'z')}}})}}},
       {"ctx", {{"model", {{"contextWindow", 100}}}}}},
      {{"event", "context"},
       {"payload", {{"messages", json::array({{{"role", "user"}, {"content", history}}})}}},
       {"ctx", {{"model", {{"contextWindow", 100}}}}}},
      // The default window: 256000 characters pass.
      {{"event", "context"},
       {"payload", {{"messages", json::array({{{"role", "user"}, {"content", std::string(256000, 'z')}}})}}}},
  });
  const auto out = run("context-pruning.ts", {{"events", events}});
  ASSERT_FALSE(out.is_null());
  const auto& r = out["results"];
  EXPECT_TRUE(r[0].is_null());
  ASSERT_TRUE(r[1].is_object());
  EXPECT_TRUE(r[1]["isError"].get<bool>());
  const std::string warning = r[1]["content"][0]["text"];
  EXPECT_TRUE(warning.starts_with("⚠️ TOOL RESULT TOO LARGE — 30001 chars (~7500 tokens).\n"));
  EXPECT_NE(warning.find("Preview (first 1000 chars):\n" + std::string(1000, 'a') + "\n"), std::string::npos);
  // 31 messages: only the first is old enough; 501 characters are pruned, other fields kept.
  EXPECT_EQ(r[2]["messages"][0]["content"][0]["text"], "[previous tool result — 501 chars, processed in earlier turn]");
  EXPECT_EQ(r[2]["messages"][0]["content"][0]["keep"], 1);
  EXPECT_EQ(r[2]["messages"][1]["content"][0]["text"], std::string(501, 'y'));
  EXPECT_TRUE(r[3].is_null());  // 500 characters stay, nothing changed
  const std::string clamped = r[4]["messages"][0]["content"];
  EXPECT_EQ(clamped, std::string(94, 'z') + "\n…[trimmed]\n" + std::string(94, 'z'));
  EXPECT_EQ(r[4]["messages"][1]["content"], std::string(200, 'z'));
  const std::string kept = r[5]["messages"][0]["content"];
  EXPECT_TRUE(kept.starts_with("<conversation_history>\n…[older history trimmed]\nhhh"));
  EXPECT_TRUE(kept.ends_with("h</conversation_history>"));
  EXPECT_TRUE(r[6].is_null());
}

json perms(json extra = json::object()) {
  json p = {{"pipe_name", "p"},
            {"allow_rules", json::array()},
            {"deny_rules", json::array()},
            {"use_default_allowlist", true},
            {"time_range", nullptr},
            {"days", nullptr},
            {"pipe_dir", "/p"},
            {"privacy_filter", false}};
  p.update(extra);
  return p;
}

TEST_F(Extensions, PermissionChecksOfCommands) {
  const json api_deny =
      perms({{"allow_rules", json::array({{{"type", "api"}, {"method", "GET"}, {"path", "/search"}}})},
             {"deny_rules", json::array({{{"type", "api"}, {"method", "GET"}, {"path", "/search"}}})}});
  const json ocr_only = perms({{"allow_rules", json::array({{{"type", "content"}, {"value", "ocr"}}})}});
  const json slack = perms({{"allow_rules", json::array({{{"type", "app"}, {"value", "slack"}}})}});
  struct Case {
    json permissions;
    std::string command;
    std::optional<std::string> refusal;  // its start; none: allowed
  };
  const std::vector<Case> cases = {
      {perms(), "curl http://localhost:3030/frames/123", std::nullopt},
      {perms(), "curl -X delete http://localhost:3030/frames/123",
       "Permission denied: DELETE /frames/123 is not permitted"},
      {perms(), "curl -X post http://localhost:3030/search", "Permission denied: POST /search is not permitted"},
      {perms(), "curl -s -d '{}' http://localhost:3030/search", "Permission denied: POST /search"},
      {perms(), "curl -s 'http://127.0.0.1:3030/elements?q=x'", std::nullopt},
      {perms(), "curl -X DELETE http://127.0.0.1:3030/frames/1", "Permission denied: DELETE /frames/1"},
      {api_deny, "curl http://localhost:3030/search", "Permission denied: GET /search is not permitted"},
      {perms(), "wget -qO- http://localhost:3030/search", "Use curl to access the Vistrel API."},
      {perms(), "wget -qO- http://localhost/search", std::nullopt},
      {perms(), "echo hi > ./out.txt", std::nullopt},
      {perms(), "echo hi > /tmp/out.txt",
       "Filesystem write blocked: \"/tmp/out.txt\" is outside the pipe directory. Pipes can only write files within: "
       "/p"},
      {perms(), "cp a.txt ~/b", "Filesystem write blocked: \"~/b\""},
      {perms(), "ls 2>&1 | tee -a /p/log.txt", std::nullopt},
      {perms(), "rm -rf /p/../etc", "Filesystem write blocked: \"/p/../etc\""},
      {perms(), "echo x > /dev/null", std::nullopt},
      {ocr_only, "curl 'http://localhost:3030/search?q=x'",
       "Permission denied: content_type must be specified explicitly. Allowed: ocr"},
      {ocr_only, "curl 'http://localhost:3030/search?q=x&content_type=audio'",
       "Permission denied: content type \"audio\" is denied"},
      {ocr_only, "curl 'http://localhost:3030/search?content_type=ocr'", std::nullopt},
      {slack, "curl 'http://localhost:3030/search?app_name=Slack'", std::nullopt},
      {slack, "curl 'http://localhost:3030/search?app_name=slack%20beta'", std::nullopt},
      // A short name that the rule merely contains is not the allowed app.
      {slack, "curl 'http://localhost:3030/search?app_name=s'", "Permission denied: access to app \"s\" is denied"},
  };
  json events = json::array();
  for (const auto& c : cases) events.push_back({{"call", "commandViolation"}, {"args", {c.permissions, c.command}}});
  const auto out = run("vistrel-permissions.ts", {{"cwd", dir_.string()}, {"events", events}});
  ASSERT_FALSE(out.is_null());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    const auto& got = out["results"][i];
    if (!cases[i].refusal) {
      EXPECT_TRUE(got.is_null()) << got;
    } else {
      ASSERT_TRUE(got.is_string());
      EXPECT_TRUE(got.get<std::string>().starts_with(*cases[i].refusal)) << got;
    }
  }
  // No permissions file in the folder: nothing registered.
  EXPECT_TRUE(out["registered"].empty());
}

TEST_F(Extensions, PermissionHooksFromTheFile) {
  json p = perms({{"pipe_token", "tok-secret"},
                  {"pipe_dir", dir_.string()},
                  {"time_range", {9, 0, 17, 30}},
                  {"days", {0, 4}},
                  {"deny_rules", json::array({{{"type", "app"}, {"value", "1password"}}})}});
  std::ofstream(dir_ / ".vistrel-permissions.json") << p.dump();
  const json events = json::array({
      {{"event", "before_agent_start"}, {"payload", {{"systemPrompt", "BASE"}}}},
      {{"event", "tool_call"},
       {"payload", {{"toolName", "bash"}, {"input", {{"command", "curl -X DELETE http://localhost:3030/frames/1"}}}}}},
      {{"event", "tool_call"}, {"payload", {{"toolName", "read"}, {"input", {{"path", "/etc/passwd"}}}}}},
      {{"event", "tool_call"}, {"payload", {{"toolName", "bash"}, {"input", {{"command", "ls"}}}}}},
  });
  const auto out = run("vistrel-permissions.ts", {{"cwd", dir_.string()}, {"events", events}});
  ASSERT_FALSE(out.is_null());
  const std::string prompt = out["results"][0]["systemPrompt"];
  EXPECT_TRUE(prompt.starts_with("BASE\n\n## Pipe Permissions\nYou MUST obey these rules."));
  EXPECT_NE(prompt.find("  - `GET /search`"), std::string::npos);
  EXPECT_NE(prompt.find("**Denied apps**: 1password"), std::string::npos);
  EXPECT_NE(prompt.find("**Time window**: 09:00 - 17:30"), std::string::npos);
  EXPECT_NE(prompt.find("**Allowed days**: Mon, Fri"), std::string::npos);
  EXPECT_NE(prompt.find("### Filesystem Sandbox"), std::string::npos);
  // The token is for the local API alone: it never enters what goes to the model provider.
  EXPECT_EQ(prompt.find("tok-secret"), std::string::npos);
  EXPECT_TRUE(out["results"][1]["block"].get<bool>());
  EXPECT_TRUE(out["results"][2].is_null());
  EXPECT_TRUE(out["results"][3].is_null());
}

TEST_F(Extensions, ToolsAndSubAgentRegistration) {
  EXPECT_EQ(run("mcp-bridge.ts", json::object())["tools"], json::array({"mcp_list_tools", "mcp_call"}));
  EXPECT_EQ(run("web-search.ts", json::object())["tools"], json::array({"web_search"}));
  const json events = json::array({
      {{"event", "tool_call"},
       {"payload", {{"toolName", "bash"}, {"input", {{"command", "sub-agent run \"x\" && rm -rf /"}}}}}},
  });
  const auto out = run("sub-agent.ts", {{"events", events}});
  EXPECT_EQ(out["registered"], json::array({"before_agent_start", "tool_call"}));
  EXPECT_TRUE(out["results"][0].is_null());  // anything after the quote: a normal command
}

TEST_F(Extensions, TheOrphanGuardEndsAnAgentWhoseParentIsGone) {
  const auto marker = dir_ / "exited";
  std::ofstream(dir_ / "spec.json") << json{{"keep_alive_ms", 20000}, {"exit_marker", marker.string()}}.dump();
  // The shell starts the agent and ends a moment later: the agent is left without its parent.
  vistrel::core::Command cmd("/bin/sh");
  cmd.args({"-c", "\"$0\" \"$1\" \"$2\" \"$3\" >/dev/null 2>&1 & sleep 1", bun_.string(), harness().string(),
            (dir_ / ".pi" / "extensions" / "orphan-guard.ts").string(), (dir_ / "spec.json").string()});
  auto r = vistrel::core::run(cmd);
  ASSERT_TRUE(r.has_value());
  bool exited = false;
  for (int i = 0; i < 100 && !exited; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    exited = fs::exists(marker);
  }
  EXPECT_TRUE(exited) << "the agent outlived its parent";
}

}  // namespace
