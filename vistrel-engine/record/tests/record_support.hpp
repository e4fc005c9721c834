#pragma once
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program as a child process (VISTREL_ENGINE_BIN), its output in a file.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Engine {
  TempDir dir;
  fs::path out = dir.path() / "out.txt";
  pid_t pid = -1;

  std::vector<std::pair<std::string, std::string>> env;
  void start(std::vector<std::string> args) {
    const char* bin = std::getenv("VISTREL_ENGINE_BIN");
    ASSERT_NE(bin, nullptr);
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("HOME", dir.path().c_str(), 1);
      ::setenv("VISTREL_ANALYTICS_ID", "", 1);
      ::setenv("VISTREL_NO_UPDATE_CHECK", "1", 1);
      ::setenv("NO_COLOR", "1", 1);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(bin)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin, argv.data());
      ::_exit(127);
    }
  }
  std::vector<std::string> record_args(std::uint16_t port) {
    return {"record",          "--data-dir",       dir.path().string(),  "--port", std::to_string(port),
            "--disable-audio", "--disable-vision", "--disable-telemetry"};
  }
  std::string output() const { return slurp(out); }
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds limit = 15s) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit status, or -1 when it did not end in time (then it is killed).
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  ~Engine() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Each needle appears, in this order.
inline void expect_in_order(const std::string& text, std::initializer_list<std::string_view> needles) {
  std::size_t at = 0;
  for (auto n : needles) {
    auto p = text.find(n, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << n << "\n" << text;
    at = p + n.size();
  }
}

}  // namespace vistrel::engine::record::test
