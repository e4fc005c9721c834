// CORS answers and the credential forms of the API key layer, through the engine's router.
#include <gtest/gtest.h>

#include "vistrel/testing/matchers.hpp"

#include "mw_support.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::middleware::test {
namespace {

using server::Method;

TEST(CorsOrigin, PairsAndNearMisses) {
  for (const char* ok :
       {"http://localhost", "http://localhost:3000", "https://localhost", "https://localhost:1", "tauri://localhost",
        "http://tauri.localhost", "http://127.0.0.1", "http://127.0.0.1:8080", "https://127.0.0.1:443"})
    EXPECT_TRUE(is_allowed_cors_origin(ok)) << ok;
  for (const char* bad :
       {"http://localhostx", "http://localhost.evil.com", "http://127.0.0.12", "http://127.0.0.1.evil",
        "http://localhost:", "HTTP://localhost", "http://LOCALHOST", "http://[::1]", "http://[::1]:3000", "null", "",
        "http://localhost:3000/", "http://localhost:30a", "tauri://tauri.localhost", "https://tauri.localhost",
        "ws://localhost"})
    EXPECT_FALSE(is_allowed_cors_origin(bad)) << bad;
}

TEST(CorsHeaders, AllowedOriginEchoedExposeAndVaryAppended) {
  auto r = layered_router(false);
  for (const char* origin :
       {"http://localhost:3000", "http://localhost", "tauri://localhost", "https://127.0.0.1:5173"}) {
    auto req = local_request(Method::get, "/search");
    req.headers.set("origin", origin);
    auto resp = call(r, std::move(req));
    EXPECT_EQ(resp.headers.get("access-control-allow-origin").value_or(""), origin);
    EXPECT_EQ(resp.headers.get("access-control-expose-headers").value_or(""), "content-type,cache-control");
    EXPECT_EQ(resp.headers.get_all("vary").back(), kCorsVary);
    EXPECT_FALSE(resp.headers.contains("access-control-allow-credentials"));
    EXPECT_FALSE(resp.headers.contains("access-control-max-age"));
  }
  // No origin: no allow-origin, still vary; a 404 carries it too.
  auto plain = call(r, local_request(Method::get, "/no/such/route"));
  EXPECT_EQ(plain.status, 404);
  EXPECT_FALSE(plain.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(plain.headers.get("vary").value_or(""), kCorsVary);

  // A handler's own vary stays first.
  Handler with_vary = [](Request) -> boost::asio::awaitable<Response> {
    auto resp = Response::text(200, "x");
    resp.headers.set("vary", "accept-encoding");
    co_return resp;
  };
  auto h = cors_layer()(with_vary);
  auto out = server::test::run(h(local_request(Method::get, "/x")));
  auto vary = out.headers.get_all("vary");
  ASSERT_EQ(vary.size(), 2u);
  EXPECT_EQ(vary[0], "accept-encoding");
  EXPECT_EQ(vary[1], kCorsVary);
}

TEST(CorsPreflight, AnsweredAtOnceWithAuthOnAndVaultLocked) {
  auto r = layered_router(true);
  r.state->vault->set(vault::VaultLocked{});
  for (const char* path : {"/search", "/no/such/route"}) {
    auto req = local_request(Method::options, path);
    req.headers.set("origin", "http://localhost:3000");
    req.headers.set("access-control-request-method", "POST");
    auto resp = call(r, std::move(req));
    EXPECT_EQ(resp.status, 200) << path;
    EXPECT_TRUE(resp.bytes().empty());
    EXPECT_EQ(resp.headers.get("access-control-allow-origin").value_or(""), "http://localhost:3000");
    EXPECT_EQ(resp.headers.get("access-control-allow-methods").value_or(""), "*");
    EXPECT_EQ(resp.headers.get("access-control-allow-headers").value_or(""), "*");
    EXPECT_EQ(resp.headers.get("vary").value_or(""), kCorsVary);
  }
  EXPECT_EQ(r.state->api_request_counter->load(), 0u);
}

TEST(ApiAuth, CredentialForms) {
  auto r = layered_router(true);
  server::test::run(r.state->pipe_permission_registry->register_token("vl_pipe_0123456789abcdef0123456789abcdef", {}));
  const std::string key(kKey);
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  } cases[] = {
      {"bearer", "/search", {{"authorization", "Bearer " + key}}, true},
      {"lower-case scheme", "/search", {{"authorization", "bearer " + key}}, false},
      {"two spaces", "/search", {{"authorization", "Bearer  " + key}}, false},
      {"trailing space", "/search", {{"authorization", "Bearer " + key + " "}}, false},
      {"cookie", "/search", {{"cookie", "vistrel_auth=" + key}}, true},
      {"cookie later piece", "/search", {{"cookie", "a=1;  theme=dark ;  vistrel_auth=" + key + "  "}}, true},
      {"cookie name prefix only", "/search", {{"cookie", "vistrel_authx=" + key}}, false},
      {"empty cookie", "/search", {{"cookie", "vistrel_auth="}}, false},
      {"wrong bearer, right cookie",
       "/search",
       {{"authorization", "Bearer nope"}, {"cookie", "vistrel_auth=" + key}},
       false},
      {"non-ASCII bearer is absent, cookie used",
       "/search",
       {{"authorization", "Bearer " + key + "\xC3\xA9"}, {"cookie", "vistrel_auth=" + key}},
       true},
      {"non-ASCII cookie", "/search", {{"cookie", "vistrel_auth=" + key + "\xC3\xA9"}}, false},
      {"query on a plain GET", "/search?token=" + key, {}, false},
      {"pipe token as bearer", "/search", {{"authorization", "Bearer vl_pipe_0123456789abcdef0123456789abcdef"}}, true},
      {"pipe token as cookie", "/search", {{"cookie", "vistrel_auth=vl_pipe_0123456789abcdef0123456789abcdef"}}, false},
      {"unregistered pipe token",
       "/search",
       {{"authorization", "Bearer vl_pipe_ffffffffffffffffffffffffffffffff"}},
       false},
      {"key prefix", "/search", {{"authorization", "Bearer " + key.substr(0, key.size() - 1)}}, false},
      {"nothing", "/search", {}, false},
  };
  for (const auto& c : cases) {
    auto req = local_request(Method::get, c.target);
    for (const auto& [n, v] : c.headers) req.headers.add(n, v);
    auto resp = call(r, std::move(req));
    if (c.pass) {
      EXPECT_NE(resp.status, 403) << c.name;
    } else {
      EXPECT_EQ(resp.status, 403) << c.name;
      EXPECT_EQ(resp.bytes(), refusal_body()) << c.name;
      EXPECT_EQ(resp.headers.get("content-type").value_or(""), "application/json") << c.name;
      EXPECT_EQ(resp.headers.get("vary").value_or(""), kCorsVary) << c.name;
    }
  }
}

TEST(ApiAuth, QueryTokenOnlyOnUpgradesAndFrameImages) {
  auto r = layered_router(true);
  const std::string key(kKey);
  auto upgrade = [&](std::string target) {
    auto req = local_request(Method::get, target);
    req.headers.set("connection", "Upgrade");
    req.headers.set("upgrade", "websocket");
    req.headers.set("sec-websocket-version", "13");
    req.headers.set("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ==");
    return call(r, std::move(req));
  };
  EXPECT_NE(upgrade("/ws/events?token=" + key).status, 403);
  EXPECT_EQ(upgrade("/ws/events").status, 403);
  EXPECT_EQ(upgrade("/ws/events?token=").status, 403);
  // Compared as sent: an encoded byte is not decoded.
  EXPECT_EQ(upgrade("/ws/events?token=" + key.substr(0, 3) + "%30" + key.substr(4)).status, 403);
  EXPECT_NE(call(r, local_request(Method::get, "/frames/1/text?token=" + key)).status / 100, 2);
  EXPECT_EQ(call(r, local_request(Method::get, "/frames/1/text?token=" + key)).status, 403);
  // Frame image bytes are exempt from loopback; from elsewhere the query token counts.
  auto remote = local_request(Method::get, "/frames/1");
  remote.peer = {"192.0.2.7", 50000};
  EXPECT_EQ(call(r, std::move(remote)).status, 403);
  auto remote_token = local_request(Method::get, "/frames/1?a=1&token=" + key);
  remote_token.peer = {"192.0.2.7", 50000};
  EXPECT_NE(call(r, std::move(remote_token)).status, 403);
}

TEST(ApiAuth, OffLetsEverythingThroughAndNoKeyRefusesAll) {
  auto off = layered_router(false);
  EXPECT_NE(call(off, local_request(Method::get, "/search")).status, 403);
  EXPECT_NE(call(off, local_request(Method::post, "/raw_sql")).status, 403);

  auto s = server::test::test_api_server();
  s.api_auth_enabled = true;  // no key resolved
  server::ApiRouterHooks hooks;
  hooks.middleware = middleware_hook();
  auto keyless = server::test::build(s, {}, std::move(hooks));
  ASSERT_THAT(keyless, IsOk());
  auto req = local_request(Method::get, "/search");
  req.headers.set("authorization", "Bearer ");
  EXPECT_EQ(server::test::call(keyless->router, std::move(req)).status, 403);
  EXPECT_NE(server::test::call(keyless->router, local_request(Method::get, "/health")).status, 403);
}

TEST(ApiAuth, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace vistrel::engine::middleware::test
