#include "vistrel/core/http_client.hpp"

#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace vistrel::core
