// The chat-completions relay through the real server against a scripted upstream on loopback.
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/connect/testing/fake_upstream.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/route_table.hpp"
#include "vistrel/testing/scoped_env.hpp"

#include "../loopback_socket.hpp"
#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using namespace std::chrono_literals;
using connect::testing::FakeReply;
using connect::testing::FakeUpstream;
using connect::testing::SseEvent;

constexpr std::string_view kPath = "/v1/chat/completions";
constexpr std::string_view kSignedOut =
    R"({"error":"cloud_token_missing","message":"sign in to vistrel to use cloud media analysis"})";

// A fake upstream the proxy is pointed at (VISTREL_API_BASE_URL, set before the server's
// threads start), and the server with a token in its cell.
struct ProxyFixture {
  FakeUpstream fake;
  vistrel::testing::ScopedEnv base;
  ServerHarness h;

  explicit ProxyFixture(connect::testing::FakeUpstreamOptions o = {})
      : fake(std::move(o)),
        base("VISTREL_API_BASE_URL", fake.url()),
        h([](server::ApiServer& s) { s.cloud_token->store("tok-123"); }) {}
  Reply post(const std::string& body, const std::vector<std::string>& headers = {}) {
    return h.request("POST", std::string(kPath), body, "application/json", headers);
  }
};

// A client on a bare socket: it reads the answer as it comes and can leave at any moment.
class RawClient {
 public:
  RawClient(std::uint16_t port, std::string_view body, std::string_view extra_headers = "") {
    fd_ = send_on_loopback(
        port,
        fmt::format(
            "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
            kPath, body.size(), extra_headers, body));
  }
  ~RawClient() { leave(); }

  // Reads until `needle` has arrived; false after `limit` or at the end of the connection.
  bool read_until(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got_.find(needle) == std::string::npos) {
      if (!read_some(until)) return false;
    }
    return true;
  }
  // Reads until the server closes the connection.
  bool read_to_end(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (read_some(until)) {
    }
    return closed_;
  }
  void leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& got() const { return got_; }
  std::string head() const { return got_.substr(0, got_.find("\r\n\r\n")); }

 private:
  bool read_some(std::chrono::steady_clock::time_point until) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

SseEvent event(int n, std::string hold = {}) {
  SseEvent e;
  e.data = fmt::format(R"({{"choices":[{{"delta":{{"content":"part {}"}}}}]}})", n);
  e.hold = std::move(hold);
  return e;
}

// The client leaves while the fake holds `gate`: the fake's connection must close within 1 s,
// the held reply never sent.
void leave_while_held(ProxyFixture& f, RawClient& c, const std::string& gate) {
  ASSERT_TRUE(f.fake.wait_waiting(gate, 1, 5s));
  ASSERT_EQ(f.fake.open_connections(), 1u);
  const auto left = std::chrono::steady_clock::now();
  c.leave();
  EXPECT_TRUE(f.fake.wait_open_connections(0, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1s);
  EXPECT_EQ(f.fake.waiting(gate), 0u);
}

TEST(ChatProxy, SignedOutAnswers503WithoutTouchingTheUpstream) {
  ProxyFixture f;
  for (std::optional<std::string> token : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(token ? "empty token" : "no token");
    f.h.state()->cloud_token->store(token);
    auto r = f.post(R"({"model":"m"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, kSignedOut);
  }
  EXPECT_EQ(f.fake.connections(), 0u);
}

// What goes up: the body as sent, the stored token, JSON as content type, and nothing of the
// caller's headers (its own key, agent, accept or content type).
TEST(ChatProxy, SendsTheBodyUnchangedWithTheStoredTokenOnly) {
  ProxyFixture f;
  f.fake.script("POST", std::string(kPath), {.status = 400, .body = R"({"error":"not json"})"});
  const std::string body = "this is {not JSON\n\x01";
  auto r = f.h.request("POST", std::string(kPath), body, "text/weird",
                       {"Authorization: Bearer local-api-key", "X-Api-Key: local-api-key", "User-Agent: agent/1",
                        "Accept: text/html", "X-Forward-Me: no"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"error":"not json"})");
  auto reqs = f.fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& up = reqs[0];
  EXPECT_EQ(up.line(), "POST /v1/chat/completions");
  EXPECT_EQ(up.body, body);
  EXPECT_EQ(up.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(up.header("Content-Type"), "application/json");
  for (const auto& [name, value] : up.headers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(value.find("local-api-key"), std::string::npos);
    const auto n = lower(name);
    EXPECT_TRUE(n == "host" || n == "authorization" || n == "content-type" || n == "content-length" || n == "accept")
        << name << ": " << value;
    if (n == "accept") {
      EXPECT_EQ(value, "*/*");  // the client's own default, not the caller's
    }
  }
}

TEST(ChatProxy, RelaysStatusContentTypeAndBodyOfAnyAnswer) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::string content_type;  // as the caller sees it; empty: none
  };
  const Case cases[] = {
      {"a 5xx with its JSON", {.status = 500, .body = R"({"error":{"message":"boom"}})"}, "application/json"},
      {"a 429 as text", {.status = 429, .body = "slow down", .content_type = "text/plain"}, "text/plain"},
      {"no content type at all", {.status = 200, .body = "raw", .content_type = ""}, ""},
      {"an empty body", {.status = 204, .body = "", .content_type = ""}, ""},
      // Followed, the token would go wherever the Location says.
      {"a redirect, relayed and not followed",
       {.status = 307, .headers = {{"location", "/v1/elsewhere"}}, .body = "moved", .content_type = "text/plain"},
       "text/plain"},
  };
  ProxyFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.fake.clear_script();
    FakeReply reply = c.reply;
    reply.headers.insert(reply.headers.end(), {{"x-request-id", "r-1"}, {"x-ratelimit-remaining", "0"}});
    f.fake.script("POST", std::string(kPath), reply);
    const auto before = f.fake.requests().size();
    auto r = f.post("{}");
    EXPECT_EQ(r.status, c.reply.status);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(r.body, c.reply.body);
    EXPECT_EQ(f.fake.requests().size(), before + 1);
  }
  // One shared client: the answers above came over one kept-alive connection.
  EXPECT_EQ(f.fake.connections(), 1u);
}

TEST(ChatProxy, StreamsEachEventBeforeTheUpstreamSendsTheNext) {
  ProxyFixture f;
  FakeReply reply;
  reply.headers = {{"x-request-id", "r-1"}, {"openai-processing-ms", "5"}};
  reply.sse = {event(1, "e1"), event(2, "e2"), event(3, "e3")};
  f.fake.script("POST", std::string(kPath), reply);
  RawClient c(f.h.port(), R"({"stream":true})");
  // The head comes as soon as the upstream's did, before any event.
  ASSERT_TRUE(c.read_until("\r\n\r\n")) << c.got();
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // Held upstream: nothing of event n has been sent, so none of it may have arrived.
    ASSERT_TRUE(f.fake.wait_waiting("e" + std::to_string(n), 1, 5s));
    EXPECT_EQ(c.got().find(fmt::format("part {}", n)), std::string::npos);
    f.fake.release("e" + std::to_string(n));
    ASSERT_TRUE(c.read_until(fmt::format("part {}", n))) << c.got();
  }
  ASSERT_TRUE(c.read_until("\r\n0\r\n\r\n")) << c.got();  // and the stream ends as the upstream's did
  const auto head = lower(c.head());
  EXPECT_TRUE(head.starts_with("http/1.1 200")) << head;
  EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
  for (const char* dropped : {"x-request-id", "openai-processing-ms", "cache-control"}) {
    EXPECT_EQ(head.find(dropped), std::string::npos) << dropped << " in " << head;
  }
  // The events in the order sent, each whole.
  const auto p1 = c.got().find("part 1"), p2 = c.got().find("part 2"), p3 = c.got().find("part 3");
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
}

TEST(ChatProxy, AClientThatLeavesClosesTheUpstreamConnectionWithinASecond) {
  ProxyFixture f;
  FakeReply reply;
  reply.sse = {event(1), event(2, "never")};
  f.fake.script("POST", std::string(kPath), reply);
  RawClient c(f.h.port(), R"({"stream":true})");
  ASSERT_TRUE(c.read_until("part 1")) << c.got();
  leave_while_held(f, c, "never");
}

// Before the upstream has answered at all, too: the relay does not wait for an answer nobody reads.
TEST(ChatProxy, AClientThatLeavesBeforeTheAnswerClosesTheUpstreamConnectionWithinASecond) {
  ProxyFixture f;
  f.fake.script("POST", std::string(kPath), {.body = "{}", .hold = "answer"});
  RawClient c(f.h.port(), R"({"stream":true})");
  leave_while_held(f, c, "answer");
  // The relay still serves the next caller.
  f.fake.clear_script();
  f.fake.script("POST", std::string(kPath), {.body = R"({"ok":true})"});
  EXPECT_EQ(f.post("{}").body, R"({"ok":true})");
}

TEST(ChatProxy, UpstreamFailuresBeforeAndAfterTheHead) {
  auto logs = db::test::capture_logs();
  {
    // Nothing listens: 502 with the transport's text, which parses also when it holds quotes.
    vistrel::testing::ScopedEnv base("VISTREL_API_BASE_URL", "http://127.0.0.1:1");
    ServerHarness h([](server::ApiServer& s) { s.cloud_token->store("tok-123"); });
    auto r = h.request("POST", std::string(kPath), "{}");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    auto j = r.json();
    EXPECT_EQ(j["error"], "upstream_unreachable");
    EXPECT_NE(j["message"].get<std::string>().find("127.0.0.1"), std::string::npos) << r.body;
    EXPECT_EQ(logs->count(log::Level::warn, "cloud_proxy: upstream send failed: "), 1u);
  }
  ProxyFixture f;
  // The connection breaks before any answer.
  f.fake.script("POST", std::string(kPath), {.drop = true});
  auto r = f.post("{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"], "upstream_unreachable");
  // The body breaks off after the head: the caller's stream is cut too, never ended as complete.
  FakeReply cut;
  cut.sse = {event(1)};
  cut.cut = true;
  f.fake.clear_script();
  f.fake.script("POST", std::string(kPath), cut);
  RawClient c(f.h.port(), "{}");
  EXPECT_TRUE(c.read_to_end()) << c.got();
  EXPECT_NE(c.got().find("part 1"), std::string::npos) << c.got();
  EXPECT_EQ(c.got().find("\r\n0\r\n\r\n"), std::string::npos) << c.got();
  EXPECT_EQ(logs->count(log::Level::warn, "cloud_proxy: upstream body failed: "), 1u);
  // Neither the token nor a body is ever logged.
  for (const auto& line : logs->lines()) {
    EXPECT_EQ(line.text().find("tok-123"), std::string::npos) << line.text();
    EXPECT_EQ(line.text().find("part 1"), std::string::npos) << line.text();
  }
}

// The token goes only over TLS, or in the clear to this machine.
TEST(ChatProxy, TheTokenGoesOnlyToHttpsOrLoopback) {
  FakeUpstream fake;
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string base;
    std::string refusal;  // part of the 502 message; empty: the request reaches the fake
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, ""},
      {"http://localhost:" + port, ""},
      {"http://example.test:" + port, "refusing to send the cloud token over plain http to example.test"},
      {"http://10.0.0.1:" + port, "refusing to send the cloud token over plain http to 10.0.0.1"},
      {"ftp://127.0.0.1:" + port, "is not an absolute http or https URL"},
      {"", "\"/v1/chat/completions\" is not an absolute http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    vistrel::testing::ScopedEnv base("VISTREL_API_BASE_URL", c.base);
    ServerHarness h([](server::ApiServer& s) { s.cloud_token->store("tok-123"); });
    const auto before = fake.requests().size();
    auto r = h.request("POST", std::string(kPath), "{}");
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 404);  // the fake's own answer: nothing is scripted
      EXPECT_EQ(fake.requests().size(), before + 1);
      continue;
    }
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(r.json()["error"], "upstream_unreachable");
    EXPECT_NE(r.json()["message"].get<std::string>().find(c.refusal), std::string::npos) << r.body;
    EXPECT_EQ(fake.requests().size(), before);
  }
}

TEST(ChatProxy, BodiesUpToTheRouteLimitGoUpLargerOnesGet413) {
  ProxyFixture f;
  f.fake.script("POST", std::string(kPath), {.body = "{}"});
  auto at_limit = f.post(std::string(server::kChatCompletionsBodyLimit, 'a'));
  EXPECT_EQ(at_limit.status, 200);
  ASSERT_EQ(f.fake.requests().size(), 1u);
  EXPECT_EQ(f.fake.requests()[0].body.size(), server::kChatCompletionsBodyLimit);
  auto over = f.post(std::string(server::kChatCompletionsBodyLimit + 1, 'a'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(f.fake.requests().size(), 1u);
}

// Behind the engine's request layers: the local key opens the route and goes no further, and
// the answer passes the timezone layer as the upstream sent it (its keys unsorted, its times
// in UTC).
TEST(ChatProxy, ThroughTheRequestLayersTheLocalKeyStaysAndTheAnswerIsUnchanged) {
  FakeUpstream fake;
  vistrel::testing::ScopedEnv base("VISTREL_API_BASE_URL", fake.url());
  std::optional<vistrel::testing::ScopedEnv> tz;
  tz.emplace("TZ", "Europe/Berlin");
  tzset();
  const std::string answer = R"({"z":1,"created_at":"2024-05-01T10:00:00Z","a":[{"y":2,"b":3}]})";
  fake.script("POST", std::string(kPath), {.body = answer});
  HarnessOptions o;
  o.seed = false;
  o.middleware = middleware::middleware_hook();
  o.tweak = [](server::ApiServer& s) {
    s.api_auth_enabled = true;
    s.api_key = "local-api-key";
    s.cloud_token->store("tok-123");
  };
  RouteHarness h(std::move(o));
  auto refused = h.request("POST", std::string(kPath), "{}");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(fake.connections(), 0u);
  const std::pair<std::string, std::vector<std::string>> keyed[] = {
      {std::string(kPath), {"Authorization: Bearer local-api-key"}},
      {std::string(kPath), {"Cookie: theme=dark; vistrel_auth=local-api-key"}},
  };
  for (const auto& [target, headers] : keyed) {
    SCOPED_TRACE(target);
    auto r = h.request("POST", target, "{}", "application/json", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, answer);
  }
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& up : reqs) {
    EXPECT_EQ(up.line(), "POST /v1/chat/completions");
    EXPECT_EQ(up.header("Authorization"), "Bearer tok-123");
    for (const auto& [name, value] : up.headers) EXPECT_EQ(value.find("local-api-key"), std::string::npos) << name;
  }
  tz.reset();
  tzset();
}

}  // namespace
}  // namespace vistrel::engine::routes::test
