#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::record::test {

// A loopback port nobody listens on right now.
inline std::uint16_t free_port() {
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

using Capture = vistrel::testing::LogCapture;
using Line = Capture::Line;

// A fresh temp folder; the suites hand HOME to the code through its environment reader, so the
// process's own stays as it is.
struct TempDir : vistrel::testing::TempDir {
  TempDir() : vistrel::testing::TempDir("vistrel-record", Env::untouched) {}
};

}  // namespace vistrel::engine::record::test
