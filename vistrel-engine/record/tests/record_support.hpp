#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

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

struct Line {
  log::Level level;
  std::string target;
  std::string message;
};

class Capture final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool any_contains(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.message.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

struct TempDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("vistrel-record-{}", std::random_device{}());
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace vistrel::engine::record::test
