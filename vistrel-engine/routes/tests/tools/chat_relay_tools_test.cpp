// fake-chat-upstream and api-serve as processes, wired as by hand: the relay reaches the fake
// through VISTREL_API_BASE_URL with the token given on api-serve's command line, and each event
// reaches the client while the fake still holds the next one.
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/core/process.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "../loopback_socket.hpp"

namespace {

using namespace std::chrono_literals;
using vistrel::engine::routes::test::send_on_loopback;
namespace core = vistrel::core;

// Reads a child's stdout until a whole line holding `prefix` has come; the text after it.
std::string line_after(const core::Child& child, std::string_view prefix) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto at = out.find(prefix);
    if (at != std::string::npos) {
      const auto end = out.find('\n', at);
      if (end != std::string::npos) return out.substr(at + prefix.size(), end - at - prefix.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[512];
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::uint16_t port_of(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1)));
}

// One HTTP/1.1 request on a bare socket, read as it arrives.
class Conn {
 public:
  Conn(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body) {
    fd_ = send_on_loopback(port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                             "Content-Type: application/x-www-form-urlencoded\r\n"
                                             "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                             method, target, body.size(), body));
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool read_until(std::string_view needle) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (got_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrived without waiting for more.
  const std::string& drain() {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
};

TEST(ChatRelayTools, ApiServeRelaysTheFakeUpstreamEventByEvent) {
  const char* fake_bin = std::getenv("VISTREL_FAKE_CHAT_UPSTREAM_BIN");
  const char* serve_bin = std::getenv("VISTREL_API_SERVE_BIN");
  ASSERT_NE(fake_bin, nullptr);
  ASSERT_NE(serve_bin, nullptr);
  auto fake = core::spawn(core::Command(fake_bin)
                              .arg("--port")
                              .arg("0")
                              .arg("--cue")
                              .stdout_to(core::Stdio::pipe())
                              .stderr_to(core::Stdio::null()));
  ASSERT_TRUE(fake);
  const std::string fake_url = line_after(*fake, "listening on ");
  ASSERT_TRUE(fake_url.starts_with("http://127.0.0.1:")) << fake_url;
  const std::uint16_t fake_port = port_of(fake_url);

  vistrel::testing::TempDir dir("chat-relay-tools", vistrel::testing::TempDir::Env::untouched);
  auto serve = core::spawn(core::Command(serve_bin)
                               .arg("--data-dir")
                               .arg(dir.path().string())
                               .arg("--port")
                               .arg("0")
                               .arg("--cloud-token")
                               .arg("t")
                               .env_set("VISTREL_API_BASE_URL", fake_url)
                               .stdout_to(core::Stdio::pipe()));
  ASSERT_TRUE(serve);
  const std::uint16_t port = port_of(line_after(*serve, "listening on "));
  ASSERT_NE(port, 0);

  {
    Conn backlog(port, "GET", "/audio/reconciliation/backlog", "");
    ASSERT_TRUE(backlog.read_until(R"({"items":[],"pending":0})")) << backlog.got();
  }

  // curl -d sends a form content type; the relay sends JSON upstream whatever came in.
  Conn chat(port, "POST", "/v1/chat/completions", R"({"stream":true})");
  ASSERT_TRUE(chat.read_until("\r\n\r\n")) << chat.got();  // the head, before any event
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // The fake holds event n until it is released: none of it can have come.
    EXPECT_EQ(chat.drain().find(fmt::format("part {}", n)), std::string::npos) << chat.got();
    Conn release(fake_port, "POST", fmt::format("/_fake/release/chunk-{}", n), "");
    ASSERT_TRUE(release.read_until("\r\n\r\n")) << release.got();
    ASSERT_TRUE(chat.read_until(fmt::format("part {}", n))) << chat.got();
  }
  ASSERT_TRUE(chat.read_until("\r\n0\r\n\r\n")) << chat.got();
  EXPECT_TRUE(chat.got().starts_with("HTTP/1.1 200")) << chat.got();
  EXPECT_NE(chat.got().find("text/event-stream"), std::string::npos) << chat.got();

  // The fake was sent the token given on the command line, and JSON.
  Conn log(fake_port, "GET", "/_fake/requests", "");
  ASSERT_TRUE(log.read_until(R"("authorization":"Bearer t")")) << log.got();
  EXPECT_NE(log.got().find(R"("content-type":"application/json")"), std::string::npos) << log.got();
}

}  // namespace
