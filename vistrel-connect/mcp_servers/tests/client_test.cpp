// The MCP client over a scripted stdio server (a Python program) and the HTTP(S) fake.
#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/connect/testing/fake_upstream.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/testing/scoped_env.hpp"

#include "support.hpp"

namespace vistrel::connect::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// The children of this process, and those of them that are zombies.
std::pair<int, int> own_children() {
  int children = 0, zombies = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line, state, ppid;
    while (std::getline(status, line)) {
      if (line.starts_with("State:")) state = line;
      if (line.starts_with("PPid:")) ppid = line.substr(5);
    }
    ppid.erase(0, ppid.find_first_not_of(" \t"));
    if (ppid != me) continue;
    ++children;
    if (state.find("Z") != std::string::npos) ++zombies;
  }
  return {children, zombies};
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return true;
    std::string line;
    bool zombie = false;
    while (std::getline(status, line))
      if (line.starts_with("State:") && line.find('Z') != std::string::npos) zombie = true;
    if (zombie && i > 50) return true;  // killed, waiting for its new parent to reap it
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class McpStdioTest : public McpFixture {
 protected:
  void SetUp() override {
    McpFixture::SetUp();
    McpLimits fast;
    // Generous: a loaded machine starts Python slowly; the tests of a timeout set their own.
    fast.stdio_list = 20s;
    fast.stdio_call = 20s;
    fast.call_initialize = 20s;
    set_mcp_limits(fast);
  }
  void TearDown() override {
    set_mcp_limits({});
    McpFixture::TearDown();
  }
  std::expected<std::vector<McpTool>, McpError> list(std::vector<std::string> args, McpEnv env = {}) {
    std::vector<std::string> all{fake_server()};
    all.insert(all.end(), args.begin(), args.end());
    return run(list_tools_stdio("python3", all, std::move(env), registry_));
  }
};

TEST_F(McpStdioTest, BannersAndStrayLinesAreSkippedAndToolsReadAsListed) {
  auto tools = list({"--banner"});
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_EQ(*tools, (std::vector<McpTool>{{"tool0", "page 0"}, {"plain0", std::nullopt}}));
  EXPECT_EQ(logs_->count("[stdio-mcp] spawning: python3 2 arguments"), 1u);  // never the arguments themselves

  // Twelve pages offered: exactly ten are asked for.
  auto paged = list({"--pages", "12"});
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->size(), 20u);
  EXPECT_EQ(paged->back().name, "plain9");

  // A failed initialize is logged and the listing goes on.
  auto after_error = list({"--init-error"});
  ASSERT_TRUE(after_error) << after_error.error().message;
  EXPECT_EQ(logs_->count("[stdio-mcp] initialize failed (continuing): MCP error: no init here"), 1u);
}

TEST_F(McpStdioTest, FailuresCarryTheirMessages) {
  McpLimits fast = mcp_limits();
  const McpLimits usual = fast;
  fast.stdio_list = 1500ms;
  set_mcp_limits(fast);
  // An id sent back as the text "0" never matches.
  auto string_id = list({"--string-id"});
  ASSERT_FALSE(string_id);
  EXPECT_EQ(string_id.error().message, "stdio MCP timeout on 'tools/list'");
  set_mcp_limits(usual);

  // Death at start: the message quotes 600 bytes of standard error and marks the cut.
  auto died = list({"--die"});
  ASSERT_FALSE(died);
  EXPECT_THAT(died.error().message, StartsWith("stdio MCP process exited"));
  EXPECT_THAT(died.error().message, HasSubstr("stderr:\nfatal: xxx"));
  EXPECT_THAT(died.error().message, EndsWith("\xe2\x80\xa6"));

  auto missing = run(list_tools_stdio("", {}, {}, registry_));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("failed to spawn '': "));

  ASSERT_TRUE(run(upsert_mcp_server(registry_, stdio_server("n", {"--error-null"}), McpHeaderList{})));
  auto null_error = run(call_mcp_server_tool(registry_, "n", "echo", json::object()));
  ASSERT_FALSE(null_error);
  EXPECT_EQ(null_error.error().message, "MCP error: MCP error");

  auto unknown = run(call_mcp_server_tool(registry_, "nobody", "echo", nullptr));
  EXPECT_EQ(unknown.error().message, "unknown MCP server: nobody");
  auto off = stdio_server("off", {});
  off.enabled = false;
  ASSERT_TRUE(run(upsert_mcp_server(registry_, off, McpHeaderList{})));
  EXPECT_EQ(run(call_mcp_server_tool(registry_, "off", "echo", nullptr)).error().message,
            "MCP server 'Stdio off' is disabled");
  EXPECT_TRUE(run(list_mcp_server_tools(registry_, "off")));
}

TEST_F(McpStdioTest, AHungCallEndsWithTheWholeGroupKilledAndReaped) {
  McpLimits fast = mcp_limits();
  fast.stdio_call = 500ms;
  set_mcp_limits(fast);
  const fs::path pids = dir_.path() / "pids";
  ASSERT_TRUE(run(upsert_mcp_server(
      registry_, stdio_server("hang", {"--hang", "--grandchild", "--pidfile", pids.string()}), McpHeaderList{})));
  auto r = run(call_mcp_server_tool(registry_, "hang", "echo", json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stdio MCP timeout on 'tools/call'");
  std::ifstream in(pids);
  std::vector<pid_t> started;
  for (pid_t p; in >> p;) started.push_back(p);
  ASSERT_EQ(started.size(), 2u);  // the server and the child it started
  for (pid_t p : started) EXPECT_TRUE(process_gone(p)) << p;
  EXPECT_EQ(own_children(), std::make_pair(0, 0));
  EXPECT_EQ(registry_->live_stdio_count(), 0u);
}

TEST_F(McpStdioTest, TheChildGetsNoEngineSecretsButItsOwnEnv) {
  vistrel::testing::ScopedEnv a("VISTREL_TEST_SECRET", "engine-SECRET");
  vistrel::testing::ScopedEnv b("DEEPGRAM_API_KEY", "dg-SECRET");
  vistrel::testing::ScopedEnv c("MCP_TEST_KEPT", "kept");
  auto s = stdio_server("env", {});
  s.env = McpEnv{{"SERVER_TOKEN", "configured"}};
  ASSERT_TRUE(run(upsert_mcp_server(registry_, s, McpHeaderList{})));
  auto r = run(call_mcp_server_tool(registry_, "env", "env", json::object()));
  ASSERT_TRUE(r) << r.error().message;
  auto env = json::parse((*r)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(env.value("SERVER_TOKEN", ""), "configured");
  EXPECT_EQ(env.value("MCP_TEST_KEPT", ""), "kept");
  EXPECT_FALSE(env.contains("DEEPGRAM_API_KEY"));
  for (const auto& [k, _] : env.items()) EXPECT_THAT(k, Not(StartsWith("VISTREL_")));
  for (const auto& line : logs_->lines()) EXPECT_THAT(line.text(), Not(HasSubstr("SECRET")));
}

TEST_F(McpStdioTest, ManyCallsLeaveNoChildBehind) {
  ASSERT_TRUE(run(upsert_mcp_server(registry_, stdio_server("many", {}), McpHeaderList{})));
  auto calls = [this]() -> boost::asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
      json args = json::object();
      args["i"] = i;
      const json want = args;
      auto r = co_await call_mcp_server_tool(registry_, "many", "echo", std::move(args));
      if (r && json::parse((*r)["content"][0]["text"].get<std::string>()) == want) ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(calls()), 20);
  EXPECT_EQ(own_children(), std::make_pair(0, 0));
}

TEST_F(McpStdioTest, ShutdownEndsTheRunningServers) {
  const fs::path pids = dir_.path() / "pids";
  ASSERT_TRUE(
      run(upsert_mcp_server(registry_, stdio_server("hang", {"--hang", "--pidfile", pids.string()}), McpHeaderList{})));
  McpLimits slow = mcp_limits();
  slow.stdio_call = 60s;
  set_mcp_limits(slow);
  auto call = runtime::spawn(rt_->handle(), "call", call_mcp_server_tool(registry_, "hang", "echo", json::object()));
  for (int i = 0; i < 500 && registry_->live_stdio_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Stopped once it has read the call: stopped earlier, the call's write could meet the closed pipe.
  const fs::path hanging = pids.string() + ".hang";
  for (int i = 0; i < 1000 && !fs::exists(hanging); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(hanging));
  EXPECT_EQ(registry_->stop_stdio_servers(), 1u);
  auto r = run(call.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_THAT(r->error().message, StartsWith("stdio MCP process exited"));
  EXPECT_EQ(own_children(), std::make_pair(0, 0));
}

// ---- HTTP ----

// An MCP server on the fake: answers by method; `mode` picks the odd behaviour.
struct HttpMcp {
  std::string mode;
  std::atomic<int> pages{1};
  FakeReply operator()(const FakeRequest& r) const {
    auto msg = json::parse(r.body);
    const std::string method = msg.value("method", "");
    if (!msg.contains("id")) return {.status = 202, .body = ""};
    const json id = msg["id"];
    json result;
    if (method == "initialize") {
      result = {{"protocolVersion", "2024-11-05"}, {"capabilities", json::object()}};
      FakeReply reply{.body = json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump()};
      reply.headers.emplace_back("Mcp-Session-Id", "sess-1");
      if (mode == "init404") return {.status = 404, .body = "no such endpoint"};
      return reply;
    }
    if (method == "tools/list") {
      int cursor = std::stoi(msg["params"].value("cursor", "0"));
      result = {{"tools", json::array({{{"name", "t" + std::to_string(cursor)}}})}};
      if (cursor + 1 < pages) result["nextCursor"] = std::to_string(cursor + 1);
    } else {
      result = {{"echo", msg["params"]}, {"auth", r.header("authorization").value_or("")}};
    }
    const json answer = {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
    if (mode == "sse") {
      FakeReply reply;
      reply.sse = {{.event = "message", .data = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})"},
                   {.event = "message", .data = answer.dump()}};
      reply.hold_open = "never";
      return reply;
    }
    if (mode == "plain-data") return {.body = "data: " + answer.dump() + "\n\n", .content_type = "text/plain"};
    if (mode == "no-data")
      return {.body = "event: message\ndata:\ndata: {broken\n\n", .content_type = "text/event-stream"};
    if (mode == "other-id") return {.body = json{{"jsonrpc", "2.0"}, {"id", "other"}, {"result", result}}.dump()};
    if (mode == "error-null")
      return {.body = json{{"jsonrpc", "2.0"}, {"id", id}, {"error", nullptr}, {"result", result}}.dump()};
    if (mode == "401")
      return {.status = 401, .body = "<html>" + std::string(600, 'x') + "</html>", .content_type = "text/html"};
    return {.body = answer.dump()};
  }
};

class McpHttpTest : public McpFixture {
 protected:
  void SetUp() override {
    McpFixture::SetUp();
    core::HttpClientOptions base;
    base.timeout = 30s;
    registry_ = make_registry(store_, fake_.client({"mcp.example.test", "auth.example.test"}, base));
  }
  void serve(std::string mode, int pages = 1) {
    handler_ = std::make_shared<HttpMcp>();
    handler_->mode = std::move(mode);
    handler_->pages = pages;
    fake_.clear_script();
    fake_.handle("POST", "/mcp", [h = handler_](const FakeRequest& r) { return (*h)(r); });
  }
  std::expected<std::vector<McpTool>, McpError> list(McpHeaderList headers = {}) {
    return run(list_tools_http(registry_->http(), kUrl, std::move(headers)));
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests())
      if (r.path == "/mcp") out.push_back(json::parse(r.body).value("method", ""));
    return out;
  }
  static constexpr const char* kUrl = "https://mcp.example.test/mcp";
  FakeUpstream fake_{{.tls = true, .hosts = {"mcp.example.test", "auth.example.test"}}};
  std::shared_ptr<HttpMcp> handler_;
};

TEST_F(McpHttpTest, AnswersInJsonAndEventStreams) {
  struct Case {
    const char* mode;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"json", std::nullopt},
      {"sse", std::nullopt},  // a notification first, and the stream left open after the answer
      {"plain-data", std::nullopt},
      {"other-id", std::nullopt},
      {"no-data", "MCP SSE response had no data lines"},
      {"error-null", "MCP error: MCP error with no message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    serve(c.mode);
    auto tools = list();
    if (c.error) {
      ASSERT_FALSE(tools);
      EXPECT_EQ(tools.error().message, *c.error);
    } else {
      ASSERT_TRUE(tools) << tools.error().message;
      EXPECT_EQ(*tools, (std::vector<McpTool>{{"t0", std::nullopt}}));
    }
  }
  EXPECT_GE(logs_->count("[mcp] response id mismatch: expected"), 1u);
}

TEST_F(McpHttpTest, SessionIdsPagesAndErrorStatuses) {
  serve("json", 12);
  auto tools = list({{"X-Key", "k"}});
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 10u);
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 12u);  // initialize, the notification, ten pages
  EXPECT_FALSE(reqs[0].header("mcp-session-id"));
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header("mcp-session-id"), "sess-1");
    EXPECT_EQ(reqs[i].header("x-key"), "k");
    EXPECT_EQ(reqs[i].header("accept"), "application/json, text/event-stream");
  }
  // The next operation starts without it.
  fake_.clear_requests();
  ASSERT_TRUE(list());
  EXPECT_FALSE(fake_.requests()[0].header("mcp-session-id"));

  serve("401");
  auto refused = list({{"Authorization", "Bearer at-SECRET"}});
  ASSERT_FALSE(refused);
  const std::string body = "<html>" + std::string(600, 'x') + "</html>";
  EXPECT_EQ(refused.error().message, "MCP server returned 401 Unauthorized: " + truncate_for_message(body, 400));
  EXPECT_EQ(logs_->count("[mcp] tools/list https://mcp.example.test/mcp → 401 Unauthorized has_auth_header=true"), 1u);

  // A header that would break the framing is refused before anything is sent.
  fake_.clear_requests();
  auto smuggled = run(
      http_mcp_request(registry_->http(), kUrl, "tools/list", json::object(), {{"X-Key", "v\r\nX-Injected: 1"}}, 5s));
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().message,
            "MCP server unreachable: header `X-Key` value contains a CR/LF/NUL byte — refusing to send");
  EXPECT_TRUE(fake_.requests().empty());
  for (const auto& line : logs_->lines()) EXPECT_THAT(line.text(), Not(HasSubstr("SECRET")));
}

TEST_F(McpHttpTest, AFailedInitializeGoesOnWithoutASession) {
  serve("init404");
  ASSERT_TRUE(list());
  EXPECT_EQ(logs_->count("[mcp] initialize failed (continuing): MCP server returned 404 Not Found: no such endpoint"),
            1u);
  for (const auto& r : fake_.requests()) EXPECT_FALSE(r.header("mcp-session-id"));
  auto down = run(list_tools_http(registry_->http(), "https://127.0.0.1:1/mcp", {}));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message, StartsWith("MCP server unreachable: "));
}

TEST_F(McpHttpTest, CallsToOneServerWaitForEachOther) {
  serve("json");
  fake_.handle("POST", "/mcp", [h = handler_](const FakeRequest& r) {
    FakeReply reply = (*h)(r);
    if (json::parse(r.body).value("method", "") == "tools/call" && json::parse(r.body)["params"]["arguments"] == 1)
      reply.hold = "first";
    return reply;
  });
  ASSERT_TRUE(run(upsert_mcp_server(registry_, http_server("one", kUrl), McpHeaderList{})));
  auto first = runtime::spawn(rt_->handle(), "first", call_mcp_server_tool(registry_, "one", "echo", 1));
  ASSERT_TRUE(fake_.wait_waiting("first", 1, 10s));
  auto second = runtime::spawn(rt_->handle(), "second", call_mcp_server_tool(registry_, "one", "echo", 2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
  fake_.release("first");
  ASSERT_TRUE(*run(first.join()));
  auto r2 = *run(second.join());
  ASSERT_TRUE(r2);
  EXPECT_EQ((*r2)["echo"]["arguments"], 2);
  EXPECT_EQ(methods().size(), 6u);
}

TEST_F(McpHttpTest, ANearExpiryBearerIsRefreshedOnceForManyCallers) {
  serve("json");
  fake_.script("POST", "/token",
               {.body = R"({"access_token":"at-SECRET-new","expires_in":3600,"token_type":"bearer"})", .delay = 300ms});
  auto s = http_server("o", kUrl);
  s.auth_mode = McpAuthMode::o_auth;
  s.header_names = {"Authorization", "X-Key"};
  ASSERT_TRUE(run(upsert_mcp_server(registry_, s, McpHeaderList{{"Authorization", "stale"}, {"X-Key", "k"}})));
  McpOAuthToken old{.access_token = "at-SECRET-old",
                    .token_url = "https://auth.example.test/token",
                    .client_id = "cid",
                    .refresh_token = "rt-SECRET",
                    .expires_at = mcp_unix_now() + 30};
  ASSERT_TRUE(run(save_mcp_oauth_token(registry_, "o", old)));

  auto many = [this]() -> boost::asio::awaitable<int> {
    std::vector<runtime::JoinHandle<std::expected<McpJson, McpError>>> jobs;
    for (int i = 0; i < 10; ++i)
      jobs.push_back(runtime::spawn("call", call_mcp_server_tool(registry_, "o", "echo", i)));
    int ok = 0;
    for (auto& j : jobs) {
      auto r = co_await j.join();
      if (r && *r && (**r)["auth"] == "Bearer at-SECRET-new") ++ok;
    }
    co_return ok;
  };
  EXPECT_EQ(run(many()), 10);
  EXPECT_EQ(fake_.count("POST", "/token"), 1u);
  const auto token_req = fake_.requests();
  for (const auto& r : token_req)
    if (r.path == "/token") {
      EXPECT_EQ(r.body, "grant_type=refresh_token&refresh_token=rt-SECRET&client_id=cid");
    }
  auto stored = run(load_mcp_oauth_token(registry_, "o"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token, "at-SECRET-new");
  EXPECT_EQ((*stored)->refresh_token, "rt-SECRET");  // none came back: the old one stays
  EXPECT_EQ(logs_->count("[mcp-oauth] token near expiry for 'o', refreshing"), 1u);
  for (const auto& line : logs_->lines()) EXPECT_THAT(line.text(), Not(HasSubstr("SECRET")));

  // Without a token an OAuth server needs a sign-in; a headers server gets its stored values.
  ASSERT_TRUE(run(store_->erase("mcp-oauth:o")));
  EXPECT_EQ(run(mcp_auth_headers(registry_, s)).error().message, "OAuth sign-in required for MCP server 'Server o'");
  s.auth_mode = McpAuthMode::headers;
  EXPECT_EQ(*run(mcp_auth_headers(registry_, s)), (McpHeaderList{{"Authorization", "stale"}, {"X-Key", "k"}}));
}

TEST_F(McpHttpTest, AFailedRefreshKeepsTheOldToken) {
  fake_.script("POST", "/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  auto s = http_server("o", kUrl);
  McpOAuthToken old{.access_token = "at-old",
                    .token_url = "https://auth.example.test/token",
                    .client_id = "cid",
                    .client_secret = "cs",
                    .refresh_token = "rt",
                    .expires_at = mcp_unix_now() - 5};
  ASSERT_TRUE(run(save_mcp_oauth_token(registry_, "o", old)));
  auto r = run(mcp_auth_headers(registry_, s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, R"(OAuth token endpoint returned 400 Bad Request: {"error":"invalid_grant"})");
  EXPECT_EQ(*run(load_mcp_oauth_token(registry_, "o")), old);
  EXPECT_EQ(fake_.requests().back().header("authorization"), "Basic Y2lkOmNz");
  old.refresh_token.reset();
  ASSERT_TRUE(run(save_mcp_oauth_token(registry_, "o", old)));
  EXPECT_EQ(run(mcp_auth_headers(registry_, s)).error().message,
            "OAuth token expired and no refresh token is available");
}

}  // namespace
}  // namespace vistrel::connect::testing

namespace vistrel::connect::testing {
namespace {

// The reference server (pinned in scripts/mcp-server-everything) under the machine's Node.
class McpEverythingTest : public McpFixture {
 protected:
  void SetUp() override {
    McpFixture::SetUp();
    const char* dir = std::getenv("VISTREL_MCP_EVERYTHING");
    if (!dir || !fs::exists(fs::path(dir) / "dist/index.js"))
      GTEST_SKIP() << "the reference MCP server is not installed (scripts/mcp-server-everything/install.sh)";
    index_ = (fs::path(dir) / "dist/index.js").string();
    McpLimits roomy;
    roomy.stdio_list = 30s;
    roomy.http_list = 30s;
    set_mcp_limits(roomy);
  }
  void TearDown() override {
    set_mcp_limits({});
    McpFixture::TearDown();
  }
  std::string index_;
};

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(McpEverythingTest, OverStdio) {
  auto s = stdio_server("everything", {});
  s.command = "node";
  s.args = std::vector<std::string>{index_, "stdio"};
  ASSERT_TRUE(run(upsert_mcp_server(registry_, s, McpHeaderList{})));
  auto tools = run(list_mcp_server_tools(registry_, "everything"));
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_TRUE(std::any_of(tools->begin(), tools->end(), [](const McpTool& t) { return t.name == "echo"; }));
  auto echoed = run(call_mcp_server_tool(registry_, "everything", "echo", json{{"message", "over stdio"}}));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: over stdio");
  EXPECT_EQ(own_children(), std::make_pair(0, 0));
}

TEST_F(McpEverythingTest, OverStreamableHttpWithItsSession) {
  const std::uint16_t port = free_port();
  core::Command cmd("node");
  cmd.arg(index_).arg("streamableHttp").env_set("PORT", std::to_string(port));
  cmd.stdout_to(core::Stdio::null()).stderr_to(core::Stdio::null());
  auto server = core::spawn(cmd);
  ASSERT_TRUE(server) << server.error().to_string();
  ASSERT_TRUE(wait_listening(port));
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
  auto tools = run(list_tools_http(registry_->http(), url, {}));
  ASSERT_TRUE(tools) << tools.error().message;  // tools/list is refused without the session
  EXPECT_TRUE(std::any_of(tools->begin(), tools->end(), [](const McpTool& t) { return t.name == "echo"; }));
  ASSERT_TRUE(run(upsert_mcp_server(registry_, http_server("ev", url), McpHeaderList{})));
  auto echoed = run(call_mcp_server_tool(registry_, "ev", "echo", json{{"message", "over http"}}));
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: over http");
}

}  // namespace
}  // namespace vistrel::connect::testing
