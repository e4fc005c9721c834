// MCP OAuth sign-in against the HTTPS fake as authorization server.
#include "vistrel/connect/mcp/oauth.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "vistrel/connect/testing/fake_upstream.hpp"

#include "support.hpp"

namespace vistrel::connect::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr const char* kServerUrl = "https://mcp.example.test/mcp";
constexpr const char* kIssuer = "https://auth.example.test";

// The query parameters of a URL, in order, decoded.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  auto decode = [](std::string s) {
    std::string o;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+')
        o += ' ';
      else if (s[i] == '%' && i + 2 < s.size()) {
        o += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else
        o += s[i];
    }
    return o;
  };
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}
std::string param(const std::string& url, const std::string& name) {
  for (auto& [k, v] : query_of(url))
    if (k == name) return v;
  return "";
}

class McpOAuthTest : public McpFixture {
 protected:
  void SetUp() override {
    virtual_clock_ = std::make_shared<runtime::VirtualClock>();
    McpFixture::SetUp();
    core::HttpClientOptions base;
    base.timeout = 30s;
    registry_ = make_registry(store_, fake_.client({"mcp.example.test", "auth.example.test"}, base));
    McpLimits fast;
    fast.http_list = 5s;
    set_mcp_limits(fast);
  }
  void TearDown() override {
    set_mcp_limits({});
    McpFixture::TearDown();
  }

  // The authorization server: both documents, registration, and a token endpoint that checks
  // the verifier against the challenge of the last authorization URL.
  void serve_authorization_server(json as_metadata = {}) {
    fake_.script("GET", "/.well-known/oauth-protected-resource", {.status = 404, .body = "nope"});
    fake_.script("GET", "/.well-known/oauth-protected-resource/mcp",
                 {.body = json{{"resource", kServerUrl}, {"authorization_servers", {kIssuer}}}.dump()});
    if (as_metadata.is_null())
      as_metadata = {{"issuer", kIssuer},
                     {"authorization_endpoint", "https://auth.example.test/authorize?tenant=t1"},
                     {"token_endpoint", "https://auth.example.test/token"},
                     {"registration_endpoint", "https://auth.example.test/register"},
                     {"scopes_supported", {"read", "offline_access"}}};
    fake_.script("GET", "/.well-known/oauth-authorization-server/mcp", {.body = as_metadata.dump()});
    fake_.script("POST", "/register",
                 {.status = 201, .body = R"({"client_id":"dyn-client","client_secret":"cs-SECRET"})"});
    fake_.handle("POST", "/token", [this](const FakeRequest& r) {
      auto form = query_of("?" + r.body);
      std::map<std::string, std::string> f(form.begin(), form.end());
      if (f["grant_type"] != "authorization_code" || pkce_challenge(f["code_verifier"]) != challenge_ ||
          f["code"] != "code-1")
        return FakeReply{.status = 400, .body = R"({"error":"invalid_grant"})"};
      return FakeReply{.body = R"({"access_token":"at-SECRET","refresh_token":"rt-SECRET","expires_in":3600})"};
    });
    fake_.handle("POST", "/mcp", [](const FakeRequest& r) {
      auto msg = json::parse(r.body);
      if (!msg.contains("id")) return FakeReply{.status = 202};
      if (r.header("authorization") != "Bearer at-SECRET") return FakeReply{.status = 401, .body = "who?"};
      json result = msg["method"] == "tools/list" ? json{{"tools", json::array()}} : json::object();
      return FakeReply{.body = json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump()};
    });
  }
  McpOAuthStart start(McpServerConfig s, bool create = false, McpHeaderList headers = {}) {
    auto r = run(start_mcp_oauth(registry_, std::move(s), std::move(headers), "http://localhost:3030/cb", create));
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    challenge_ = param(r->auth_url, "code_challenge");
    return *r;
  }

  FakeUpstream fake_{{.tls = true, .hosts = {"mcp.example.test", "auth.example.test"}}};
  std::string challenge_;
};

TEST_F(McpOAuthTest, DiscoveryRegistrationAndCompletion) {
  serve_authorization_server();
  ASSERT_TRUE(run(upsert_mcp_server(registry_, http_server("srv", kServerUrl), McpHeaderList{})));
  auto started = start(http_server("srv", kServerUrl));
  // The endpoint's own query first, then ours in order.
  auto q = query_of(started.auth_url);
  std::vector<std::string> names;
  for (auto& [k, _] : q) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"tenant", "response_type", "client_id", "redirect_uri", "state",
                                             "code_challenge", "code_challenge_method", "scope"}));
  EXPECT_THAT(started.auth_url, StartsWith("https://auth.example.test/authorize?tenant=t1&response_type=code&"));
  EXPECT_EQ(param(started.auth_url, "client_id"), "dyn-client");
  EXPECT_EQ(param(started.auth_url, "scope"), "offline_access");
  EXPECT_EQ(param(started.auth_url, "redirect_uri"), "http://localhost:3030/cb");
  EXPECT_EQ(started.state.size(), 171u);
  EXPECT_EQ(started.state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto reg = fake_.requests();
  auto registration = std::find_if(reg.begin(), reg.end(), [](auto& r) { return r.path == "/register"; });
  ASSERT_NE(registration, reg.end());
  EXPECT_EQ(
      registration->body,
      R"({"client_name":"vistrel","grant_types":["authorization_code","refresh_token"],"redirect_uris":["http://localhost:3030/cb"],"response_types":["code"],"token_endpoint_auth_method":"none"})");
  auto pending = secret("mcp-oauth-pending:" + started.state);
  ASSERT_TRUE(pending);
  auto p = json::parse(*pending);
  EXPECT_EQ(p["code_verifier"].get<std::string>().size(), 43u);
  EXPECT_EQ(pkce_challenge(p["code_verifier"].get<std::string>()), challenge_);
  EXPECT_EQ(p["client_secret"], "cs-SECRET");

  auto done = run(complete_mcp_oauth(registry_, started.state, "code-1", "srv"));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, "srv");
  auto token = run(load_mcp_oauth_token(registry_, "srv"));
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->access_token, "at-SECRET");
  EXPECT_EQ((*token)->client_secret, "cs-SECRET");
  EXPECT_EQ((*token)->expires_at, now() + 3600);
  EXPECT_EQ((*run(get_mcp_server(registry_, "srv")))->auth_mode, McpAuthMode::o_auth);
  EXPECT_FALSE(secret("mcp-oauth-pending:" + started.state));
  EXPECT_EQ(logs_->count("[mcp-oauth] post-auth probe succeeded for 'srv'"), 1u);
  // The exchange authenticated the registered client.
  for (const auto& r : fake_.requests())
    if (r.path == "/token") {
      EXPECT_EQ(r.header("authorization"), "Basic ZHluLWNsaWVudDpjcy1TRUNSRVQ=");
    }
  // Done once: the state is spent.
  EXPECT_EQ(run(complete_mcp_oauth(registry_, started.state, "code-1")).error().message,
            "unknown or expired OAuth state");
  for (const auto& line : logs_->lines()) EXPECT_THAT(line.text(), Not(HasSubstr("SECRET")));
}

TEST_F(McpOAuthTest, CandidateUrls) {
  struct Case {
    const char* url;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"https://m.test/mcp",
       {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp",
        "/mcp/.well-known/oauth-protected-resource"}},
      {"https://m.test/mcp/?x=1#f",
       {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp",
        "/mcp/.well-known/oauth-protected-resource"}},
      {"https://m.test/api/mcp/",
       {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/api/mcp",
        "/api/mcp/.well-known/oauth-protected-resource"}},
      {"https://m.test", {"/.well-known/oauth-protected-resource"}},
      {"https://m.test/", {"/.well-known/oauth-protected-resource"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto urls = protected_resource_metadata_urls(c.url);
    ASSERT_TRUE(urls);
    std::vector<std::string> want;
    for (const auto& p : c.paths) want.push_back("https://m.test" + p);
    EXPECT_EQ(*urls, want);
  }
  // The issuer's own path never appears; the suffix comes from the MCP server's path.
  EXPECT_EQ(*authorization_server_metadata_urls("https://a.test/tenant/x?q=1", "https://m.test:8443/mcp"),
            (std::vector<std::string>{"https://a.test/.well-known/oauth-authorization-server/mcp",
                                      "https://a.test/.well-known/oauth-authorization-server"}));
  EXPECT_EQ(*authorization_server_metadata_urls("https://a.test/tenant", "https://m.test/"),
            (std::vector<std::string>{"https://a.test/.well-known/oauth-authorization-server"}));
  EXPECT_THAT(authorization_server_metadata_urls("not a url", "https://m.test/").error().message,
              StartsWith("invalid OAuth issuer URL: "));
}

TEST_F(McpOAuthTest, ScopesAndManualEndpointsNeedNoRequest) {
  struct Case {
    std::vector<std::string> scopes;
    std::string client_id;
    std::string scope_param;  // "-": none
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{"read", "write"}, "cid", "read write", std::nullopt},
      {{}, "cid", "-", std::nullopt},
      {{"offline_access"}, " cid ", "offline_access", std::nullopt},
      {{}, "", "-", "OAuth server does not advertise dynamic client registration"},
  };
  for (const auto& c : cases) {
    auto s = http_server("m", kServerUrl);
    s.oauth = McpOAuthConfig{.auth_url = " https://auth.example.test/authorize ",
                             .token_url = "https://auth.example.test/token",
                             .client_id = c.client_id,
                             .scopes = c.scopes};
    auto r = run(start_mcp_oauth(registry_, s, {}, "http://localhost:1/cb", false));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(param(r->auth_url, "client_id"), "cid");
    if (c.scope_param == "-") {
      EXPECT_THAT(r->auth_url, Not(HasSubstr("scope=")));
    } else {
      EXPECT_EQ(param(r->auth_url, "scope"), c.scope_param);
    }
    if (c.scopes.size() == 2) {
      EXPECT_THAT(r->auth_url, HasSubstr("scope=read+write"));
    }
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(McpOAuthTest, RefusedStarts) {
  struct Case {
    json metadata;
    std::string error;
  };
  const Case cases[] = {
      {{{"issuer", kIssuer},
        {"authorization_endpoint", "https://auth.example.test/authorize"},
        {"token_endpoint", "http://auth.example.test/token"}},
       "OAuth endpoint http://auth.example.test/token must use https"},
      {{{"issuer", "https://evil.example.test"},
        {"authorization_endpoint", "https://auth.example.test/authorize"},
        {"token_endpoint", "https://auth.example.test/token"}},
       "OAuth issuer mismatch: metadata names https://evil.example.test, expected https://auth.example.test"},
      {{{"authorization_endpoint", "https://auth.example.test/authorize"},
        {"token_endpoint", "https://auth.example.test/token"}},
       "OAuth issuer mismatch: metadata names none, expected https://auth.example.test"},
      {{{"issuer", kIssuer},
        {"authorization_endpoint", "https://auth.example.test/authorize"},
        {"token_endpoint", "https://auth.example.test/token"}},
       "OAuth server does not advertise dynamic client registration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fake_.clear_script();
    serve_authorization_server(c.metadata);
    auto r = run(start_mcp_oauth(registry_, http_server("x", kServerUrl), {}, "http://localhost:1/cb", false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  auto stdio = stdio_server("s", {});
  EXPECT_EQ(run(start_mcp_oauth(registry_, stdio, {}, "", false)).error().message,
            "OAuth is only supported for HTTP MCP servers");
  auto bare = make_registry(nullptr);
  EXPECT_EQ(run(start_mcp_oauth(bare, http_server("x"), {}, "", false)).error().message,
            "secret store unavailable — cannot persist OAuth state");
  EXPECT_EQ(run(complete_mcp_oauth(bare, "s", "c")).error().message,
            "secret store unavailable — cannot persist OAuth token");
  // Every candidate of the resource document fails: the last one is named.
  fake_.clear_script();
  auto none = run(start_mcp_oauth(registry_, http_server("x", kServerUrl), {}, "", false));
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().message,
      "OAuth protected resource discovery failed: https://mcp.example.test/mcp/.well-known/oauth-protected-resource "
      "returned 404 Not Found: {\"error\":\"no scripted reply for GET "
      "/mcp/.well-known/oauth-protected-resource\"}");
  EXPECT_TRUE(store_ && run(store_->list("mcp-oauth-pending:"))->empty());
}

TEST_F(McpOAuthTest, PendingLifetimeOnTheVirtualClock) {
  serve_authorization_server();
  auto s = http_server("v", kServerUrl);
  s.oauth = McpOAuthConfig{.auth_url = "https://auth.example.test/authorize",
                           .token_url = "https://auth.example.test/token",
                           .client_id = "cid"};
  ASSERT_TRUE(run(upsert_mcp_server(registry_, s, McpHeaderList{})));
  auto at_limit = start(s);
  virtual_clock_->advance(900s);
  ASSERT_TRUE(run(complete_mcp_oauth(registry_, at_limit.state, "code-1"))) << "900 s is still in time";

  auto late = start(s);
  virtual_clock_->advance(901s);
  EXPECT_EQ(run(complete_mcp_oauth(registry_, late.state, "code-1")).error().message,
            "OAuth state expired; start sign-in again");
  EXPECT_EQ(run(complete_mcp_oauth(registry_, late.state, "code-1")).error().message, "unknown or expired OAuth state");

  // Abandoned sign-ins are removed by the next start once they are too old.
  auto abandoned = start(s);
  virtual_clock_->advance(901s);
  auto fresh = start(s);
  EXPECT_FALSE(secret("mcp-oauth-pending:" + abandoned.state));
  EXPECT_TRUE(secret("mcp-oauth-pending:" + fresh.state));
}

TEST_F(McpOAuthTest, CompletionForAnotherServerOrAGoneServerStoresNothing) {
  serve_authorization_server();
  auto s = http_server("a", kServerUrl);
  s.oauth = McpOAuthConfig{.auth_url = "https://auth.example.test/authorize",
                           .token_url = "https://auth.example.test/token",
                           .client_id = "cid"};
  ASSERT_TRUE(run(upsert_mcp_server(registry_, s, McpHeaderList{})));
  auto started = start(s);
  auto mismatch = run(complete_mcp_oauth(registry_, started.state, "code-1", "b"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, McpErrorKind::server_mismatch);
  EXPECT_EQ(fake_.count("POST", "/token"), 0u);
  EXPECT_FALSE(*run(load_mcp_oauth_token(registry_, "a")));
  EXPECT_TRUE(secret("mcp-oauth-pending:" + started.state));

  // Deleted meanwhile: no token, the pending record stays.
  McpServersChange drop = [](std::vector<McpServerConfig>& v) -> std::expected<bool, McpError> {
    v.clear();
    return true;
  };
  ASSERT_TRUE(run(update_mcp_servers(registry_, drop)));
  EXPECT_EQ(run(complete_mcp_oauth(registry_, started.state, "code-1")).error().message, "unknown MCP server: a");
  EXPECT_FALSE(*run(load_mcp_oauth_token(registry_, "a")));
  EXPECT_TRUE(secret("mcp-oauth-pending:" + started.state));

  // A carried definition is stored at completion, enabled and in OAuth mode; a failing probe
  // does not stop it.
  auto created = http_server("new", "https://mcp.example.test/elsewhere");
  created.oauth = s.oauth;
  created.enabled = false;
  created.header_names = {"X-Key"};
  auto c = start(created, true, {{"X-Key", "k-SECRET"}});
  auto done = run(complete_mcp_oauth(registry_, c.state, "code-1", "new"));
  ASSERT_TRUE(done) << done.error().message;
  auto stored = *run(get_mcp_server(registry_, "new"));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->auth_mode, McpAuthMode::o_auth);
  EXPECT_EQ(secret("mcp:new"), R"([{"name":"X-Key","value":"k-SECRET"}])");
  EXPECT_EQ(logs_->count("[mcp-oauth] post-auth probe failed for 'new' (token saved anyway)"), 1u);
}

TEST(McpOAuthEncodings, Base64UrlAndFormEncoding) {
  EXPECT_EQ(base64url_unpadded(std::string("\xfb\xff\xfe", 3)), "-__-");
  EXPECT_EQ(base64url_unpadded("ab"), "YWI");
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(form_encode("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(new_code_verifier().size(), 43u);
  EXPECT_NE(new_oauth_state(), new_oauth_state());
}

}  // namespace
}  // namespace vistrel::connect::testing
