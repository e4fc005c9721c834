// The /mcp-servers routes through a real server on 127.0.0.1 with the engine's middleware and
// the API key on, over a sealed secret store; the MCP and authorization servers are the fake.
#include <csignal>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/connect/mcp/registry.hpp"
#include "vistrel/connect/testing/fake_upstream.hpp"
#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/engine/mcp_servers_api/mcp_servers_api.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/aead.hpp"

namespace vistrel::engine::mcp_servers_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using connect::testing::FakeReply;
using connect::testing::FakeRequest;
using connect::testing::FakeUpstream;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "route-test-key";

std::string fake_server() {
  const char* p = std::getenv("VISTREL_MCP_FAKE_SERVER");
  return p ? p : "fake_stdio_mcp.py";
}

struct Reply {
  long status = 0;
  std::string body;
  json data() const {
    auto v = json::parse(body, nullptr, false);
    return v.is_object() && v.contains("data") ? v["data"] : json();
  }
  std::string error() const {
    auto v = json::parse(body, nullptr, false);
    return v.is_object() && v.contains("error") ? v["error"].get<std::string>() : std::string("<none>: " + body);
  }
};

std::string query_param(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    auto amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string v = pair.substr(eq + 1), o;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+')
          o += ' ';
        else if (v[i] == '%') {
          o += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else
          o += v[i];
      }
      return o;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

class McpRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ::umask(022);
    rt_ = std::move(*runtime::Runtime::create({.worker_threads = 4}));
    db::PoolOptions o;
    o.path = (dir_.path() / "db.sqlite").string();
    o.open.create = true;
    o.max_connections = 4;
    pool_ = **rt_->block_on(db::ConnectionPool::create(o));
    store_ = **rt_->block_on(secrets::SecretStore::open(pool_, vault::Key32::random()));
    server::ApiServer s;
    s.data_dir = data_.string();
    s.video_quality = "balanced";
    s.api_auth_enabled = true;
    s.api_key = std::string(kKey);
    s.secret_store = store_;
    s.pipe_permission_registry = std::make_shared<PipeTokenRegistry>();
    server::HandlerRegistry handlers;
    add_mcp_handlers(handlers);
    server::ApiRouterHooks hooks;
    hooks.middleware = middleware::middleware_hook();
    hooks.mcp_live_servers = [this](const server::McpServersApiState& st) {
      live_ = make_live_servers(st);
      return live_;
    };
    auto built = *rt_->block_on(server::build_api_router(s, handlers, std::move(hooks)));
    ASSERT_TRUE(built) << built.error().to_string();
    state_ = built->state;
    auto bound = server::HttpServer::bind(rt_->handle().executor(), {.address = "127.0.0.1", .port = 0},
                                          std::move(built->router));
    ASSERT_TRUE(bound) << bound.error().to_string();
    http_ = std::move(*bound);
    port_ = http_->local_address().port;
    serving_ = runtime::spawn(rt_->handle(), "serve", http_->serve());
  }
  void TearDown() override {
    if (live_) live_->stop_stdio_servers();
    if (http_) http_->stop();
    if (serving_) (void)rt_->block_on(serving_->join());
    http_.reset();
    state_.reset();
    live_.reset();
    store_.reset();
    pool_->close();
    pool_.reset();
    rt_.reset();
  }

  Reply call(std::string method, std::string path, std::optional<std::string> body = std::nullopt, bool auth = true) {
    core::HttpRequest r;
    r.method = std::move(method);
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    if (auth) r.headers.emplace_back("Authorization", std::string("Bearer ") + kKey);
    if (body) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = *body;
    }
    r.timeout = 60s;
    auto got = client_->send(r);
    EXPECT_TRUE(got) << got.error().diagnostic();
    return got ? Reply{got->status, got->body} : Reply{};
  }
  Reply put(const std::string& id, const json& body) { return call("PUT", "/mcp-servers/" + id, body.dump()); }
  std::optional<std::string> secret(const std::string& key) {
    auto r = *rt_->block_on(store_->get(key));
    if (!r || !*r) return std::nullopt;
    return std::string(vault::as_text(**r));
  }
  void put_secret(const std::string& key, std::string_view v) {
    ASSERT_TRUE(*rt_->block_on(store_->set(key, vault::Bytes(v.begin(), v.end()))));
  }
  std::string file_text() const { return core::read_whole_file(data_ / "mcp_servers.json").bytes; }

  vistrel::testing::TempDir dir_{"mcp-routes", vistrel::testing::TempDir::Env::untouched};
  fs::path data_ = dir_.path() / "data";
  vistrel::testing::ScopedLogCapture logs_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<db::ConnectionPool> pool_;
  std::shared_ptr<secrets::SecretStore> store_;
  std::shared_ptr<server::AppState> state_;
  std::shared_ptr<McpLiveServers> live_;
  std::unique_ptr<server::HttpServer> http_;
  std::optional<runtime::JoinHandle<void>> serving_;
  std::uint16_t port_ = 0;
  std::shared_ptr<core::HttpClient> client_ = core::curl_http_client();
};

TEST_F(McpRoutesTest, UpsertRulesAndReads) {
  EXPECT_EQ(call("GET", "/mcp-servers").body, R"({"data":[]})");
  auto missing = call("GET", "/mcp-servers/nobody");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "unknown MCP server: nobody");
  EXPECT_EQ(call("GET", "/mcp-servers", std::nullopt, false).status, 403);

  struct Case {
    std::string id;
    json body;
    long status;
    std::string error;
  };
  const Case refused[] = {
      {"%20%20", {{"name", "n"}, {"url", "https://x.test"}}, 400, "server id must not be empty"},
      {"a", {{"name", "   "}, {"url", "https://x.test"}}, 400, "name must not be empty"},
      {"a", {{"name", "n"}, {"transport", "STDIO"}, {"command", "x"}}, 400, "url must not be empty for HTTP transport"},
      {"a",
       {{"name", "n"}, {"transport", "stdio"}, {"command", " "}},
       400,
       "command must not be empty for stdio transport"},
      {"a",
       {{"name", "n"}, {"url", "ftp://files.test/"}},
       400,
       "unsupported MCP transport: ftp (only http/https supported)"},
      {"a",
       {{"name", "n"}, {"url", "https://x.test"}, {"headers", {{{"name", "X Key"}, {"value", "v"}}}}},
       400,
       "header name `X Key` contains an invalid character"},
      {"a",
       {{"name", "n"}, {"url", "https://x.test"}, {"headers", {{{"name", "X-Key"}, {"value", "v\r\n"}}}}},
       400,
       "header `X-Key` value contains a CR/LF/NUL byte — refusing to send"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    auto r = put(c.id, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(data_ / "mcp_servers.json"));
  EXPECT_EQ(call("PUT", "/mcp-servers/a", R"({"name":"a","name":"b","url":"https://x.test"})").status, 422);

  auto created = put("%20spaced%20", {{"name", " Spaced "}, {"url", " https://x.test/mcp "}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.data()["id"], "spaced");
  EXPECT_EQ(created.data()["url"], "https://x.test/mcp");
  const auto created_at = created.data()["created_at"].get<std::int64_t>();
  ASSERT_EQ(put("b", {{"name", "B"}, {"url", "https://b.test"}}).status, 200);
  auto replaced = put("spaced", {{"name", "Renamed"}, {"url", "https://y.test"}, {"enabled", false}});
  EXPECT_EQ(replaced.data()["created_at"], created_at);
  auto list = call("GET", "/mcp-servers").data();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Renamed");  // in place
  EXPECT_EQ(list[0]["enabled"], false);
  auto b = call("GET", "/mcp-servers/b").data();
  b.erase("created_at");
  EXPECT_EQ(
      b,
      json::parse(
          R"({"id":"b","name":"B","url":"https://b.test","transport":"http","header_names":[],"auth_mode":"headers","enabled":true})"));
}

TEST_F(McpRoutesTest, HeaderValuesAreKeptWhenSentBackWithoutThem) {
  ASSERT_EQ(
      put("h", {{"name", "H"}, {"url", "https://x.test"}, {"headers", {{{"name", "X-Key"}, {"value", "k-SECRET"}}}}})
          .status,
      200);
  auto again =
      put("h", {{"name", "H"}, {"url", "https://x.test"}, {"headers", {{{"name", " X-Key "}}, {{"name", "X-New"}}}}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.data()["header_names"], json({"X-Key", "X-New"}));
  EXPECT_EQ(secret("mcp:h"), R"([{"name":"X-Key","value":"k-SECRET"}])");
  EXPECT_THAT(again.body, Not(HasSubstr("SECRET")));
  EXPECT_THAT(file_text(), Not(HasSubstr("SECRET")));
  // Headers left out are gone.
  ASSERT_EQ(put("h", {{"name", "H"}, {"url", "https://x.test"}}).status, 200);
  EXPECT_FALSE(secret("mcp:h"));
}

TEST_F(McpRoutesTest, EnvValuesAreMaskedInViewsAndKeptWhenTheMaskComesBack) {
  json body = {
      {"name", "S"}, {"transport", "stdio"}, {"command", "python3"}, {"env", {{"TOKEN", "env-SECRET"}, {"MODE", "x"}}}};
  auto r = put("s", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["env"], json({{"MODE", "********"}, {"TOKEN", "********"}}));
  EXPECT_THAT(call("GET", "/mcp-servers").body, Not(HasSubstr("env-SECRET")));
  body["env"] = {{"TOKEN", "********"}, {"MODE", "y"}};
  ASSERT_EQ(put("s", body).status, 200);
  EXPECT_THAT(file_text(), HasSubstr(R"("TOKEN": "env-SECRET")"));
  EXPECT_THAT(file_text(), HasSubstr(R"("MODE": "y")"));
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "mcp_servers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(McpRoutesTest, ConcurrentPutsAreBothKeptAndACorruptFileIsReported) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this, i] { put("c" + std::to_string(i), {{"name", "C"}, {"url", "https://c.test"}}); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(call("GET", "/mcp-servers").data().size(), 8u);

  ASSERT_FALSE(core::write_file_atomic(data_ / "mcp_servers.json", "{oops"));
  auto corrupt = put("x", {{"name", "X"}, {"url", "https://x.test"}});
  EXPECT_EQ(corrupt.status, 500);
  EXPECT_THAT(corrupt.error(), StartsWith("mcp_servers.json is corrupt (quarantined): "));
  ASSERT_EQ(put("x", {{"name", "X"}, {"url", "https://x.test"}}).status, 200);
  EXPECT_EQ(call("GET", "/mcp-servers").data().size(), 1u);
}

TEST_F(McpRoutesTest, DeleteRemovesTheRecordsAndBothSecrets) {
  ASSERT_EQ(put("d", {{"name", "D"}, {"url", "https://d.test"}, {"headers", {{{"name", "K"}, {"value", "v"}}}}}).status,
            200);
  put_secret("mcp-oauth:d", R"({"access_token":"t"})");
  put_secret("mcp-oauth:ghost", R"({"access_token":"t"})");
  EXPECT_EQ(call("DELETE", "/mcp-servers/d").body, R"({"success":true})");
  EXPECT_FALSE(secret("mcp:d"));
  EXPECT_FALSE(secret("mcp-oauth:d"));
  EXPECT_EQ(call("GET", "/mcp-servers").body, R"({"data":[]})");
  const std::string before = file_text();
  EXPECT_EQ(call("DELETE", "/mcp-servers/ghost").status, 200);
  EXPECT_FALSE(secret("mcp-oauth:ghost"));
  EXPECT_EQ(file_text(), before);
}

TEST_F(McpRoutesTest, TestToolsAndCallRoutes) {
  struct Case {
    json body;
    std::string error;
  };
  const Case failing[] = {
      {{{"transport", "stdio"}, {"command", "   "}}, "stdio MCP server requires a non-empty command"},
      {{{"url", "ftp://x.test/"}}, "unsupported MCP transport: ftp (only http/https supported)"},
  };
  for (const auto& c : failing) {
    auto r = call("POST", "/mcp-servers/test", c.body.dump());
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(call("POST", "/mcp-servers/test", R"({"transport":"STDIO","command":"x"})").status, 502);
  auto probe = call("POST", "/mcp-servers/test",
                    json{{"transport", "stdio"}, {"command", "python3"}, {"args", {fake_server()}}}.dump());
  ASSERT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(probe.body, R"({"data":{"count":2,"tools":[{"description":"page 0","name":"tool0"},{"name":"plain0"}]}})");

  EXPECT_EQ(call("POST", "/mcp-servers/nobody/test").error(), "unknown MCP server: nobody");
  EXPECT_EQ(call("POST", "/mcp-servers/nobody/test").status, 502);
  ASSERT_EQ(put("s", {{"name", "S"}, {"transport", "stdio"}, {"command", "python3"}, {"args", {fake_server()}}}).status,
            200);
  EXPECT_EQ(call("GET", "/mcp-servers/s/tools").body,
            R"({"data":{"tools":[{"description":"page 0","name":"tool0"},{"name":"plain0"}]}})");
  auto called = call("POST", "/mcp-servers/s/call", R"({"tool":"echo"})");
  ASSERT_EQ(called.status, 200) << called.body;
  EXPECT_EQ(called.data(), json::parse(R"({"content":[{"type":"text","text":"null"}],"tool":"echo"})"));
  EXPECT_EQ(call("POST", "/mcp-servers/s/call", R"({"arguments":{}})").status, 422);
  EXPECT_EQ(call("POST", "/mcp-servers/s/call", R"({"tool":"echo"})", false).status, 403);
}

TEST_F(McpRoutesTest, CallbackPagesAndStatusOfUnknownServers) {
  struct Case {
    std::string query;
    std::string message;
  };
  const Case pages[] = {
      {"?error=access_denied&state=s", "vistrel MCP OAuth failed: access_denied"},
      {"", "vistrel MCP OAuth failed: missing state"},
      {"?state=s", "vistrel MCP OAuth failed: missing code"},
      {"?state=nope&code=c", "vistrel MCP OAuth failed: unknown or expired OAuth state"},
      {"?error=%3Cb%3E%22x%22%26'", "vistrel MCP OAuth failed: &lt;b&gt;&quot;x&quot;&amp;'"},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.query);
    auto r = call("GET", "/mcp-servers/a/oauth/callback" + c.query, std::nullopt, false);  // the browser has no key
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "<!doctype html><html><head><title>vistrel MCP OAuth</title></head><body><p>" + c.message +
                          "</p></body></html>");
  }
  EXPECT_EQ(call("GET", "/mcp-servers/nobody/oauth/status").body,
            R"({"data":{"connected":false,"has_refresh_token":false}})");
  EXPECT_EQ(call("POST", "/mcp-servers/nobody/oauth/disconnect").body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(data_ / "mcp_servers.json"));
  auto unknown = call("POST", "/mcp-servers/nobody/oauth/start", "{}");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), "unknown MCP server: nobody");
  EXPECT_EQ(call("POST", "/mcp-servers/nobody/oauth/start", R"({"url":"   "})").error(), "unknown MCP server: nobody");
  EXPECT_EQ(call("POST", "/mcp-servers/n/oauth/start", R"({"url":"https://x.test","name":" "})").error(),
            "name must not be empty");
  EXPECT_EQ(call("POST", "/mcp-servers/n/oauth/start",
                 R"({"url":"https://x.test","name":"N","headers":[{"name":"  "},{"name":" X-Key ","value":"a\nb"}]})")
                .error(),
            "header `X-Key` value contains a CR/LF/NUL byte — refusing to send");
}

// The whole sign-in over HTTP: start, the browser's round trip, status, a call with the bearer,
// disconnect and delete.
TEST_F(McpRoutesTest, SignInEndToEnd) {
  FakeUpstream fake;
  const std::string base = fake.url();
  fake.script("GET", "/.well-known/oauth-protected-resource", {.body = json{{"authorization_servers", {base}}}.dump()});
  fake.script("GET", "/.well-known/oauth-authorization-server/mcp",
              {.body = json{{"issuer", base},
                            {"authorization_endpoint", base + "/authorize"},
                            {"token_endpoint", base + "/token"},
                            {"registration_endpoint", base + "/register"}}
                           .dump()});
  fake.script("POST", "/register", {.body = R"({"client_id":"dyn"})"});
  fake.script("POST", "/token",
              {.body = R"({"access_token":"at-SECRET","refresh_token":"rt-SECRET","expires_in":600})"});
  fake.handle("POST", "/mcp", [](const FakeRequest& r) {
    auto msg = json::parse(r.body);
    if (!msg.contains("id")) return FakeReply{.status = 202};
    if (r.header("authorization") != "Bearer at-SECRET") return FakeReply{.status = 401, .body = "no bearer"};
    json result = msg["method"] == "tools/list" ? json{{"tools", json::array()}} : json{{"ok", true}};
    return FakeReply{.body = json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump()};
  });
  ASSERT_EQ(put("a%20b%2Fc", {{"name", "Odd id"}, {"url", base + "/mcp"}}).status, 200);
  auto started = call("POST", "/mcp-servers/a%20b%2Fc/oauth/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string auth_url = started.data()["auth_url"];
  const std::string redirect = query_param(auth_url, "redirect_uri");
  // The callback of this engine, on the port it listens on.
  EXPECT_EQ(redirect, fmt::format("http://localhost:{}/mcp-servers/a%20b%2Fc/oauth/callback", port_));
  const std::string state = started.data()["state"];
  EXPECT_EQ(query_param(auth_url, "state"), state);

  // A callback on another server's path stores nothing.
  auto mismatch =
      call("GET", fmt::format("/mcp-servers/other/oauth/callback?state={}&code=c", state), std::nullopt, false);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_THAT(mismatch.body, HasSubstr("vistrel MCP OAuth failed: callback server mismatch"));
  EXPECT_EQ(fake.count("POST", "/token"), 0u);
  EXPECT_FALSE(secret("mcp-oauth:other"));

  auto done =
      call("GET", fmt::format("/mcp-servers/a%20b%2Fc/oauth/callback?code=c&state={}", state), std::nullopt, false);
  EXPECT_EQ(done.status, 200);
  EXPECT_THAT(done.body, HasSubstr("vistrel MCP OAuth connected. You can close this tab."));
  auto status = call("GET", "/mcp-servers/a%20b%2Fc/oauth/status").data();
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["has_refresh_token"], true);
  EXPECT_TRUE(status.contains("expires_at"));
  EXPECT_EQ(call("GET", "/mcp-servers/a%20b%2Fc").data()["auth_mode"], "o_auth");
  auto tool = call("POST", "/mcp-servers/a%20b%2Fc/call", R"({"tool":"t","arguments":{"x":1}})");
  EXPECT_EQ(tool.body, R"({"data":{"ok":true}})");

  EXPECT_EQ(call("POST", "/mcp-servers/a%20b%2Fc/oauth/disconnect").status, 200);
  EXPECT_FALSE(secret("mcp-oauth:a b/c"));
  EXPECT_EQ(call("GET", "/mcp-servers/a%20b%2Fc").data()["auth_mode"], "headers");
  put_secret("mcp-oauth:a b/c", R"({"access_token":"t"})");
  put_secret("mcp:a b/c", R"([])");
  EXPECT_EQ(call("DELETE", "/mcp-servers/a%20b%2Fc").status, 200);
  EXPECT_FALSE(secret("mcp-oauth:a b/c"));
  EXPECT_FALSE(secret("mcp:a b/c"));
  for (const auto& line : logs_->lines()) EXPECT_THAT(line.text(), Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace vistrel::engine::mcp_servers_api
