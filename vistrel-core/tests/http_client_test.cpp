#include "vistrel/core/http_client.hpp"

#include <thread>

#include <arpa/inet.h>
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
      while (request.find("\r\n\r\n") == std::string::npos || !request.ends_with("}")) {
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
  auto refused = curl_http_client()->send({.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"});
  EXPECT_FALSE(refused);
  auto file = curl_http_client()->send({.url = "file:///etc/hostname"});
  EXPECT_FALSE(file);
  auto given = curl_http_client();
  EXPECT_EQ(client_or_default(given), given);
}

}  // namespace
}  // namespace vistrel::core
