#include "vistrel/core/http_client.hpp"

#include <atomic>
#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/connect/testing/fake_upstream.hpp"
#include "vistrel/core/testing/http_routing.hpp"

namespace vistrel::core {
namespace {

// Accepts one connection on loopback, keeps the request's bytes and sends `reply`.
struct OneShotServer {
  int fd = -1;
  std::uint16_t port = 0;
  std::string request;
  std::thread thread;
  explicit OneShotServer(std::string reply) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, reply] {
      int c = ::accept(fd, nullptr, nullptr);
      char buf[4096];
      // Until the head has arrived and, when a body was announced, the JSON body too.
      while (request.find("\r\n\r\n") == std::string::npos ||
             (request.find("Content-Length:") != std::string::npos && !request.ends_with("}"))) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~OneShotServer() {
    if (thread.joinable()) thread.join();
    ::close(fd);
  }
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsAnyStatus) {
  OneShotServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\nConnection: close\r\n\r\nnope!");
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(server.port) + "/retention/configure";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto got = client_or_default(nullptr)->send(req);
  server.thread.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 401);
  EXPECT_EQ(got->body, "nope!");
  EXPECT_TRUE(server.request.starts_with("POST /retention/configure HTTP/1.1\r\n")) << server.request;
  EXPECT_NE(server.request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_TRUE(server.request.ends_with(R"({"a":1})"));
}

TEST(HttpClient, TransportFailuresAreErrorsAndOtherSchemesAreRefused) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there now
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto refused = curl_http_client()->send({.url = dead});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().curl_code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(refused.error().os_errno, ECONNREFUSED);
  // The text callers classify by carries curl's error buffer and the OS error.
  const std::string text = refused.error().diagnostic();
  EXPECT_TRUE(text.starts_with("Couldn't connect to server (")) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(": os error " + std::to_string(ECONNREFUSED) + ": Connection refused")) << text;
  EXPECT_EQ(HttpClientError{"plain"}.diagnostic(), "plain");
  auto streamed = curl_http_client()->send_streamed({.url = dead}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().curl_code, CURLE_COULDNT_CONNECT);
  auto file = curl_http_client()->send({.url = "file:///etc/hostname"});
  EXPECT_FALSE(file);
  auto given = curl_http_client();
  EXPECT_EQ(client_or_default(given), given);
}

TEST(HttpClient, ResolveOverridePinsAHostName) {
  OneShotServer server("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The name exists nowhere but in the override.
  auto client = curl_http_client({.resolve = {{"pinned.test", server.port, {"127.0.0.1"}}}});
  auto got = client->send({.url = "http://pinned.test:" + std::to_string(server.port) + "/x"});
  server.thread.join();
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(got->status, 204);
  EXPECT_NE(server.request.find("Host: pinned.test:"), std::string::npos) << server.request;
}

TEST(HttpClient, UrlPartsAndEscaping) {
  struct Case {
    const char* url;
    std::optional<UrlParts> want;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@Api.Example.com/v1/listen?x=1", UrlParts{"https", "Api.Example.com", 443}},
      {"http://127.0.0.1:8080", UrlParts{"http", "127.0.0.1", 8080}},
      {"http://[::1]:9000/", UrlParts{"http", "::1", 9000}},
      {"HTTP://host", UrlParts{"http", "host", 80}},
      {"unknown://host", UrlParts{"unknown", "host", 0}},
      {"not a url", std::nullopt},
      {"/just/a/path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_url(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme) << c.url;
    EXPECT_EQ(got->host, c.want->host) << c.url;
    EXPECT_EQ(got->port, c.want->port) << c.url;
  }
  EXPECT_EQ(url_escape("open ai"), "open%20ai");
  EXPECT_EQ(url_escape("a&b=c:2/\u00e9"), "a%26b%3Dc%3A2%2F%C3%A9");
  EXPECT_EQ(url_escape("keep-._~AZaz09"), "keep-._~AZaz09");
}

TEST(HttpClient, StreamedReplyShowsTheHeadBeforeTheBody) {
  const std::string body(200'000, 'x');
  OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::vector<std::string> events;
  std::string got_body;
  HttpBodySink sink{.on_head =
                        [&](const HttpResponseHead& head) {
                          events.push_back("head " + std::to_string(head.status) + " " + head.reason + " " +
                                           std::string(head.header("content-type").value_or("-")));
                          return true;
                        },
                    .on_body =
                        [&](std::string_view chunk) {
                          if (events.back() != "body") events.push_back("body");
                          got_body.append(chunk);
                          return true;
                        }};
  auto head = curl_http_client()->send_streamed({.url = "http://127.0.0.1:" + std::to_string(server.port) + "/"}, sink);
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(events, (std::vector<std::string>{"head 404 Not Found text/html; charset=utf-8", "body"}));
  EXPECT_EQ(got_body, body);
}

TEST(HttpClient, StreamedReplyStopsWhenTheSinkSaysNo) {
  struct Case {
    const char* name;
    bool head_ok;
  };
  for (const Case c : {Case{"at the head", false}, Case{"at the body", true}}) {
    SCOPED_TRACE(c.name);
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    bool body_seen = false;
    HttpBodySink sink{.on_head = [&](const HttpResponseHead&) { return c.head_ok; },
                      .on_body =
                          [&](std::string_view) {
                            body_seen = true;
                            return false;
                          }};
    auto r = curl_http_client()->send_streamed({.url = "http://127.0.0.1:" + std::to_string(server.port) + "/"}, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpClientErrorKind::aborted);
    EXPECT_EQ(body_seen, c.head_ok);
  }
}

// A fake that only implements send() still streams, through the default.
TEST(HttpClient, DefaultStreamingRunsSendAndHandsTheBodyOver) {
  struct Fake final : HttpClient {
    std::expected<HttpResponse, HttpClientError> send(const HttpRequest&) override {
      return HttpResponse{.status = 407, .body = "abc"};
    }
  } fake;
  std::string body;
  auto head = fake.send_streamed({}, {.on_head = {}, .on_body = [&](std::string_view c) {
                                        body.append(c);
                                        return true;
                                      }});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->reason, "Proxy Authentication Required");
  EXPECT_EQ(body, "abc");
}

using connect::testing::FakeReply;
using connect::testing::FakeUpstream;
using connect::testing::SseEvent;

TEST(HttpClient, ReasonPhraseNamesTheStatus) {
  const std::vector<std::pair<long, const char*>> cases = {{400, "400 Bad Request"},
                                                           {200, "200 OK"},
                                                           {418, "418 I'm a teapot"},
                                                           {599, "599 <unknown status code>"},
                                                           {0, "0 <unknown status code>"}};
  for (const auto& [status, want] : cases) EXPECT_EQ(reason_phrase(status), want);
}

TEST(HttpClient, ExtraRootIsTrustedOnlyByTheClientThatNamesIt) {
  FakeUpstream fake({.tls = true});
  fake.script("GET", "/", {.body = "hello"});
  auto plain = curl_http_client();
  auto trusting = curl_http_client({.extra_root_pem = fake.ca_pem()});
  // Interleaved, so a root leaking into a shared store would show in the later plain calls.
  for (int round = 0; round < 2; ++round) {
    auto bad = plain->send({.url = fake.url("/")});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().curl_code, CURLE_PEER_FAILED_VERIFICATION) << bad.error().diagnostic();
    auto good = trusting->send({.url = fake.url("/")});
    ASSERT_TRUE(good) << good.error().diagnostic();
    EXPECT_EQ(good->body, "hello");
    auto fresh = curl_http_client()->send({.url = fake.url("/")});
    EXPECT_FALSE(fresh);
    EXPECT_FALSE(client_or_default(nullptr)->send({.url = fake.url("/")}));
  }
  // The extra root adds to the default ones: another CA's server is still refused, and a text
  // without a certificate fails rather than trusting nothing silently.
  FakeUpstream other({.tls = true});
  EXPECT_FALSE(trusting->send({.url = other.url("/")}));
  auto junk = curl_http_client({.extra_root_pem = "not a certificate"})->send({.url = fake.url("/")});
  ASSERT_FALSE(junk);
  EXPECT_EQ(fake.count("GET", "/"), 2u);
}

TEST(HttpClient, RedirectsFollowOnlyHttpAndHttps) {
  FakeUpstream fake;
  fake.script("GET", "/to-file", {.status = 302, .headers = {{"Location", "file:///etc/hostname"}}});
  fake.script("GET", "/to-b", {.status = 302, .headers = {{"Location", "/b"}}});
  fake.script("GET", "/b", {.body = "at b"});
  auto follow = curl_http_client({.follow_redirects = true});
  auto file = follow->send({.url = fake.url("/to-file")});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().curl_code, CURLE_UNSUPPORTED_PROTOCOL) << file.error().diagnostic();
  auto b = follow->send({.url = fake.url("/to-b")});
  ASSERT_TRUE(b) << b.error().diagnostic();
  EXPECT_EQ(b->body, "at b");
  // Not following is still the default: the redirect is the reply.
  auto not_followed = curl_http_client()->send({.url = fake.url("/to-b")});
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
}

TEST(HttpClient, HeadersWithLineBreaksOrNulAreNotSent) {
  FakeUpstream fake({.echo = true});
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"X-A", "v\r\nX-Injected: 1", "header `X-A` value contains a CR/LF/NUL byte — refusing to send"},
      {"X-A", "v\n", "header `X-A` value contains a CR/LF/NUL byte — refusing to send"},
      {"X-A", "v\r", "header `X-A` value contains a CR/LF/NUL byte — refusing to send"},
      {"X-A", std::string("v\0w", 3), "header `X-A` value contains a CR/LF/NUL byte — refusing to send"},
      {"X-A\r\nX-B", "v", "header `X-A\\r\\nX-B` value contains a CR/LF/NUL byte — refusing to send"},
  };
  auto client = curl_http_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    HttpRequest req{.url = fake.url("/h"), .headers = {{"Accept", "*/*"}, {c.name, c.value}}};
    EXPECT_EQ(check_request_headers(req)->message, c.want);
    auto sent = client->send(req);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, HttpClientErrorKind::refused);
    EXPECT_EQ(sent.error().message, c.want);
    auto streamed = client->send_streamed(req, {});
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message, c.want);
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(check_request_headers({.headers = {{"X-A", "tab\tand unicode \u00e9"}}}), std::nullopt);
}

TEST(HttpClient, CancelFlagStopsAStreamBetweenChunks) {
  FakeUpstream fake;
  fake.script("GET", "/events",
              {.sse = {{.data = "one"}, {.data = "two", .hold = "next"}, {.data = "three"}}, .hold_open = "end"});
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto client = curl_http_client({.cancel = cancel});
  std::vector<std::string> chunks;
  auto r = client->send_streamed({.url = fake.url("/events")}, {.on_head = {}, .on_body = [&](std::string_view c) {
                                                                  chunks.emplace_back(c);
                                                                  // Raised while the stream runs; the held events then
                                                                  // come.
                                                                  cancel->store(true);
                                                                  fake.release("next");
                                                                  return true;
                                                                }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpClientErrorKind::cancelled) << r.error().diagnostic();
  EXPECT_EQ(chunks, std::vector<std::string>{"data: one\n\n"});
  // A stream that sends nothing more is cancelled too (the flag is polled while idle).
  cancel->store(false);
  fake.clear_script();
  fake.script("GET", "/quiet", {.sse = {{.data = "only"}}, .hold_open = "never"});
  fake.clear_requests();
  std::thread raise([&] {
    fake.wait_requests(1, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel->store(true);
  });
  auto quiet = client->send_streamed({.url = fake.url("/quiet")},
                                     {.on_head = {}, .on_body = [](std::string_view) { return true; }});
  raise.join();
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().kind, HttpClientErrorKind::cancelled);
  // A raised flag stops plain calls before they get anywhere.
  auto plain = client->send({.url = fake.url("/quiet")});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpClientErrorKind::cancelled);
  fake.release("never");
  fake.release("end");
}

// Requests of one client ride on kept-alive connections, from any thread; another client keeps
// its own, and a request with a pinned key never rides on one (the pin is checked at the
// handshake only).
TEST(HttpClient, LaterRequestsOfAClientReuseItsConnections) {
  FakeUpstream fake({.echo = true});
  auto client = curl_http_client();
  for (int i = 0; i < 5; ++i) {
    auto r = client->send({.method = "POST", .url = fake.url("/a"), .body = "x"});
    ASSERT_TRUE(r) << r.error().diagnostic();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(fake.connections(), 1u);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ok += client->send({.url = fake.url("/b")}).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_LE(fake.connections(), 5u);
  const auto before = fake.connections();
  ASSERT_TRUE(curl_http_client()->send({.url = fake.url("/c")}));
  EXPECT_EQ(fake.connections(), before + 1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->send({.url = fake.url("/d"), .pinned_public_key = "sha256//x"}));
  EXPECT_EQ(fake.connections(), before + 3);
  ASSERT_EQ(fake.requests().size(), 48u);
}

// A stream whose first event is held still shows its head at once.
TEST(HttpClient, StreamedHeadArrivesBeforeAHeldBody) {
  FakeUpstream fake;
  fake.script("GET", "/held", {.status = 201, .sse = {{.data = "late", .hold = "first"}}});
  std::atomic<bool> head_seen{false};
  std::thread release([&] {
    for (int i = 0; i < 500 && !head_seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fake.release("first");
  });
  std::vector<std::string> order;
  std::string body;
  auto r = curl_http_client()->send_streamed(
      {.url = fake.url("/held")}, {.on_head =
                                       [&](const HttpResponseHead& h) {
                                         // The fake may send the head a moment before it starts to hold.
                                         for (int i = 0; i < 500 && fake.waiting("first") != 1; ++i) {
                                           std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                         }
                                         order.push_back("head " + std::to_string(h.status) + " " +
                                                         std::string(h.header("content-type").value_or("-")) +
                                                         (fake.waiting("first") == 1 ? " while held" : ""));
                                         head_seen = true;
                                         return true;
                                       },
                                   .on_body =
                                       [&](std::string_view c) {
                                         // The event may come in more than one piece.
                                         if (body.empty()) order.emplace_back("body");
                                         body.append(c);
                                         return true;
                                       }});
  release.join();
  ASSERT_TRUE(r) << r.error().diagnostic();
  EXPECT_EQ(order, (std::vector<std::string>{"head 201 text/event-stream while held", "body"}));
  EXPECT_EQ(body, "data: late\n\n");
}

TEST(HttpClient, ARequestsOwnCancelEndsItAtOnceAlsoWhileIdle) {
  FakeUpstream fake;
  fake.script("GET", "/quiet", {.sse = {{.data = "only"}}, .hold_open = "never"});
  auto client = curl_http_client();
  auto cancel = std::make_shared<HttpCancel>();
  std::chrono::steady_clock::time_point raised;
  std::thread raise([&] {
    fake.wait_requests(1, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    raised = std::chrono::steady_clock::now();
    cancel->cancel();
  });
  std::string got;
  auto r = client->send_streamed({.url = fake.url("/quiet"), .cancel = cancel},
                                 {.on_head = {}, .on_body = [&](std::string_view c) {
                                    got += c;
                                    return true;
                                  }});
  const auto took = std::chrono::steady_clock::now() - raised;
  raise.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpClientErrorKind::cancelled) << r.error().diagnostic();
  EXPECT_EQ(got, "data: only\n\n");
  // Woken, not polled: well under the client's one-second idle tick.
  EXPECT_LT(took, std::chrono::milliseconds(500));
  // The cut transfer's connection is closed, not kept for later requests.
  EXPECT_TRUE(fake.wait_open_connections(0, std::chrono::seconds(1)));
  // A raised cancel refuses before anything is sent; other requests of the client go on.
  auto again = client->send({.url = fake.url("/quiet"), .cancel = cancel});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpClientErrorKind::cancelled);
  EXPECT_EQ(fake.requests().size(), 1u);
  fake.script("GET", "/other", {.body = "{}"});
  auto other = client->send({.url = fake.url("/other")});
  ASSERT_TRUE(other) << other.error().diagnostic();
  EXPECT_EQ(other->status, 200);
  fake.release("never");
}

TEST(HttpClient, IdleLimitEndsOnlyATransferThatStopsSending) {
  FakeUpstream fake;
  std::vector<SseEvent> steady;
  for (int i = 0; i < 6; ++i) steady.push_back({.data = "tick", .delay = std::chrono::milliseconds(400)});
  fake.script("GET", "/steady", {.sse = steady});
  fake.script("GET", "/stalls", {.sse = {{.data = "one"}}, .hold_open = "never"});
  auto client = curl_http_client();
  const HttpBodySink sink{.on_head = {}, .on_body = [](std::string_view) { return true; }};
  auto steady_r = client->send_streamed({.url = fake.url("/steady"), .idle_timeout = std::chrono::seconds(1)}, sink);
  EXPECT_TRUE(steady_r) << steady_r.error().diagnostic();  // 2.4 s in all, never 1 s without a byte
  auto stalls = client->send_streamed({.url = fake.url("/stalls"), .idle_timeout = std::chrono::seconds(1)}, sink);
  ASSERT_FALSE(stalls);
  EXPECT_EQ(stalls.error().kind, HttpClientErrorKind::transport);
  EXPECT_EQ(stalls.error().curl_code, CURLE_OPERATION_TIMEDOUT) << stalls.error().diagnostic();
  fake.release("never");
}

TEST(HttpClient, ConnectToRulesReachAFakeUnderAnotherName) {
  const std::vector<std::pair<core::testing::ConnectTo, std::string>> entries = {
      {{"api.example.com", 443, "127.0.0.1", 8443}, "api.example.com:443:127.0.0.1:8443"},
      {{"api.example.com", 0, "127.0.0.1", 9}, "api.example.com::127.0.0.1:9"},
      {{"", 0, "::1", 9}, "::[::1]:9"},
  };
  for (const auto& [rule, want] : entries) EXPECT_EQ(core::testing::connect_to_entry(rule), want);

  FakeUpstream fake({.echo = true});
  auto client = core::testing::routed_client({.connect_to = {{"svc.vendor.example", 8123, "127.0.0.1", fake.port()}}});
  auto got = client->send({.url = "http://svc.vendor.example:8123/x"});
  ASSERT_TRUE(got) << got.error().diagnostic();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("host"), "svc.vendor.example:8123");
}

}  // namespace
}  // namespace vistrel::core
