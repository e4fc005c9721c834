#include "vistrel/connect/testing/fake_upstream.hpp"

#include <future>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vistrel::connect::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeUpstream, TlsLeafVerifiesForAProductionHostThroughConnectTo) {
  FakeUpstream fake({.tls = true, .hosts = {"api.vendor.example"}});
  fake.script("GET", "/v1/me", {.body = R"({"ok":true})"});
  ASSERT_FALSE(fake.ca_pem().empty());
  ASSERT_TRUE(std::filesystem::exists(fake.ca_file()));

  auto got = fake.client()->send({.url = "https://api.vendor.example/v1/me"});
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"ok":true})");
  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].tls);
  EXPECT_EQ(log[0].sni, "api.vendor.example");
  EXPECT_EQ(log[0].header("host"), "api.vendor.example");

  // A routed name the leaf does not cover fails the name check.
  auto uncovered = fake.client({"other.example"})->send({.url = "https://other.example/v1/me"});
  ASSERT_FALSE(uncovered);
  EXPECT_EQ(uncovered.error().curl_code, CURLE_PEER_FAILED_VERIFICATION) << uncovered.error().diagnostic();

  // Without the CA the same route fails verification: the fake is trusted only where named.
  core::testing::HttpTestRouting no_ca = fake.routing();
  no_ca.extra_ca_pem.clear();
  auto untrusted = core::testing::routed_client(no_ca)->send({.url = "https://api.vendor.example/v1/me"});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().curl_code, CURLE_PEER_FAILED_VERIFICATION) << untrusted.error().diagnostic();
  // The CA file serves clients that take a file.
  auto by_file = core::curl_http_client()->send({.url = fake.url("/v1/me"), .ca_file = fake.ca_file().string()});
  ASSERT_TRUE(by_file) << by_file.error().diagnostic();
}

TEST(FakeUpstream, ScriptedRepliesRouteByMethodAndPath) {
  FakeUpstream fake;
  fake.script("POST", "/api/oauth/exchange", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  fake.script("POST", "/api/oauth/exchange", {.status = 200, .headers = {{"X-Seq", "2"}}, .body = "second"});
  fake.script("*", "/files/*", {.status = 201, .body = "prefix", .content_type = "text/plain"});
  fake.script("GET", "/files/exact", {.body = "exact"});
  fake.handle("GET", "/handler", [](const FakeRequest& r) { return FakeReply{.body = "q=" + r.query}; });
  auto client = core::curl_http_client();
  auto call = [&](std::string method, std::string path) {
    auto r = client->send({.method = std::move(method), .url = fake.url(path)});
    EXPECT_TRUE(r) << r.error().diagnostic();
    return r ? std::to_string(r->status) + " " + r->body : std::string("error");
  };
  struct Case {
    const char* method;
    const char* path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/oauth/exchange", R"(400 {"error":"invalid_grant"})"},
      {"POST", "/api/oauth/exchange", "200 second"},
      {"POST", "/api/oauth/exchange", "200 second"},  // the last reply repeats
      {"GET", "/api/oauth/exchange", R"(404 {"error":"no scripted reply for GET /api/oauth/exchange"})"},
      {"DELETE", "/files/a/b", "201 prefix"},
      {"GET", "/files/exact", "200 exact"},  // an exact path beats a prefix
      {"GET", "/handler?x=1&y=2", "200 q=x=1&y=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.path), c.want) << c.method << " " << c.path;
  EXPECT_EQ(fake.count("POST", "/api/oauth/exchange"), 3u);
  EXPECT_EQ(fake.count("*", "/files/exact"), 1u);
}

TEST(FakeUpstream, LogsEveryRequestAndEchoes) {
  FakeUpstream fake({.echo = true});
  auto r = core::curl_http_client()->send({.method = "POST",
                                           .url = fake.url("/a?b=1"),
                                           .headers = {{"Content-Type", "text/plain"}, {"X-Two", "v"}},
                                           .body = "x"});
  ASSERT_TRUE(r) << r.error().diagnostic();
  ASSERT_TRUE(fake.wait_requests(1, 5s));
  const auto log = fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].line(), "POST /a?b=1");
  EXPECT_EQ(log[0].path, "/a");
  EXPECT_EQ(log[0].query, "b=1");
  EXPECT_EQ(log[0].body, "x");
  EXPECT_EQ(log[0].header("x-two"), "v");
  EXPECT_FALSE(log[0].tls);

  const auto echoed = nlohmann::json::parse(r->body);
  EXPECT_EQ(echoed["method"], "POST");
  EXPECT_EQ(echoed["path"], "/a");
  EXPECT_EQ(echoed["query"], "b=1");
  EXPECT_EQ(echoed["body"], "x");
  EXPECT_EQ(echoed["headers"]["content-type"], "text/plain");
  EXPECT_EQ(echoed["headers"]["x-two"], "v");
  fake.clear_requests();
  EXPECT_TRUE(fake.requests().empty());
}

TEST(FakeUpstream, HeldReplyWaitsForItsGate) {
  FakeUpstream fake;
  fake.script("GET", "/slow", {.body = "done", .hold = "gate"});
  auto pending =
      std::async(std::launch::async, [&] { return core::curl_http_client()->send({.url = fake.url("/slow")}); });
  ASSERT_TRUE(fake.wait_waiting("gate", 1, 5s));
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(fake.waiting("gate"), 1u);
  fake.release("gate");
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(got->body, "done");
  EXPECT_EQ(fake.waiting("gate"), 0u);
  // A released gate stays open.
  auto again = core::curl_http_client()->send({.url = fake.url("/slow")});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "done");
}

// What shell tests of fake-upstream drive: release a gate and read the log over HTTP.
TEST(FakeUpstream, ControlRoutesReleaseGatesAndListTheLog) {
  FakeUpstream fake({.control = true});
  fake.script("GET", "/slow", {.body = "done", .hold = "g1"});
  auto pending =
      std::async(std::launch::async, [&] { return core::curl_http_client()->send({.url = fake.url("/slow?x=1")}); });
  ASSERT_TRUE(fake.wait_waiting("g1", 1, 5s));
  auto client = core::curl_http_client();
  auto released = client->send({.method = "POST", .url = fake.url("/_fake/release/g1")});
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 204);
  ASSERT_TRUE(pending.get());
  auto log = client->send({.url = fake.url("/_fake/requests")});
  ASSERT_TRUE(log);
  const auto listed = nlohmann::json::parse(log->body);
  ASSERT_EQ(listed.size(), 1u);  // control requests are not logged
  EXPECT_EQ(listed[0]["path"], "/slow");
  EXPECT_EQ(listed[0]["query"], "x=1");
  EXPECT_EQ(client->send({.url = fake.url("/_fake/other")})->status, 404);
  // Without the option the prefix is an ordinary path.
  FakeUpstream plain;
  EXPECT_EQ(client->send({.method = "POST", .url = plain.url("/_fake/release/g1")})->body,
            R"({"error":"no scripted reply for POST /_fake/release/g1"})");
}

TEST(FakeUpstream, StopsWithARequestStillHeld) {
  std::future<std::expected<core::HttpResponse, core::HttpClientError>> pending;
  {
    FakeUpstream fake;
    fake.script("GET", "/never", {.hold = "never"});
    pending = std::async(std::launch::async,
                         [url = fake.url("/never")] { return core::curl_http_client()->send({.url = url}); });
    ASSERT_TRUE(fake.wait_waiting("never", 1, 5s));
  }
  // The client sees the connection end rather than a reply.
  EXPECT_FALSE(pending.get());
}

TEST(FakeUpstream, ServerSentEventsArriveOneByOne) {
  FakeUpstream fake({.tls = true, .hosts = {"events.vendor.example"}});
  fake.script("GET", "/stream",
              {.sse = {{.event = "message", .data = "one", .id = "1"},
                       {.data = "two\nlines", .hold = "second"},
                       {.event = "done", .data = "{}"}}});
  std::string seen;
  std::string before_release;
  core::HttpBodySink sink{.on_head =
                              [&](const core::HttpResponseHead& head) {
                                EXPECT_EQ(head.header("content-type"), "text/event-stream");
                                return true;
                              },
                          .on_body =
                              [&](std::string_view chunk) {
                                seen.append(chunk);
                                // The second event waits on its gate until the first has arrived.
                                if (before_release.empty() && seen.ends_with("\n\n")) {
                                  before_release = seen;
                                  fake.release("second");
                                }
                                return true;
                              }};
  auto head = fake.client()->send_streamed({.url = "https://events.vendor.example/stream"}, sink);
  ASSERT_TRUE(head) << head.error().diagnostic();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(before_release, "id: 1\nevent: message\ndata: one\n\n");
  EXPECT_EQ(seen, before_release + "data: two\ndata: lines\n\nevent: done\ndata: {}\n\n");
}

TEST(FakeUpstream, LoadsJsonScripts) {
  FakeUpstream fake;
  ASSERT_EQ(fake.load_script(R"({"routes": [
      {"method": "POST", "path": "/token", "status": 401, "json": {"error": "invalid_grant"},
       "headers": {"X-A": "b"}},
      {"method": "GET", "path": "/events", "sse": [{"event": "e", "data": "d"}]}]})"),
            std::nullopt);
  auto client = core::curl_http_client();
  std::string header;
  auto r = client->send_streamed({.method = "POST", .url = fake.url("/token")},
                                 {.on_head =
                                      [&](const core::HttpResponseHead& h) {
                                        header = h.header("x-a").value_or("");
                                        return true;
                                      },
                                  .on_body = [](std::string_view) { return true; }});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(header, "b");
  auto events = client->send({.url = fake.url("/events")});
  ASSERT_TRUE(events);
  EXPECT_EQ(events->body, "event: e\ndata: d\n\n");

  struct Bad {
    const char* script;
    const char* error_part;
  };
  const std::vector<Bad> bad = {
      {"{", "script: "},
      {R"({"a": 1})", "expected an array of routes"},
      {R"([{"path": "/x"}, 3])", "routes[1]: expected an object"},
      {R"([{"path": "x"}])", "routes[0]: \"path\" must be a text starting with \"/\""},
      {R"([{"path": "/x", "status": 42}])", "\"status\" must be an integer from 100 to 999"},
      {R"([{"path": "/x", "headers": {"a": 1}}])", "header \"a\" must be a text"},
      {R"([{"path": "/x", "sse": [{"data": 5}]}])", "routes[0].sse[0]: \"data\" must be a text"},
      {R"([{"path": "/y"}, {"path": "/x", "delay_ms": -1}])", "\"delay_ms\" must be a non-negative integer"},
  };
  for (const auto& b : bad) {
    auto err = fake.load_script(b.script);
    ASSERT_TRUE(err) << b.script;
    EXPECT_NE(err->find(b.error_part), std::string::npos) << *err;
  }
  // A script with a bad entry added nothing.
  auto y = client->send({.url = fake.url("/y")});
  ASSERT_TRUE(y);
  EXPECT_EQ(y->status, 404);
}

}  // namespace
}  // namespace vistrel::connect::testing
