// The program itself: started, signalled, and its output and database looked at afterwards.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "record_support.hpp"

namespace vistrel::engine::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Engine {
  test::TempDir dir;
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
void expect_in_order(const std::string& text, std::initializer_list<std::string_view> needles) {
  std::size_t at = 0;
  for (auto n : needles) {
    auto p = text.find(n, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << n << "\n" << text;
    at = p + n.size();
  }
}

TEST(RecordShutdown, InterruptAndTerminateRunTheSameStopsAndCloseTheDatabase) {
  struct Case {
    int signo;
    std::string_view line;
  };
  for (auto c : {Case{SIGINT, "received ctrl+c, initiating shutdown"},
                 Case{SIGTERM, "received terminate signal, initiating shutdown"}}) {
    Engine e;
    e.start(e.record_args(test::free_port()));
    ASSERT_TRUE(e.wait_for_output("Server listening on 127.0.0.1:")) << e.output();
    ::kill(e.pid, c.signo);
    EXPECT_EQ(e.wait_exit(), 0) << e.output();
    const auto text = e.output();
    expect_in_order(text, {c.line, "audio manager stopped", "shutdown complete"});
    // The database was closed: its WAL was checkpointed away.
    const auto wal = e.dir.path() / "db.sqlite-wal";
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
    EXPECT_TRUE(fs::exists(e.dir.path() / "db.sqlite"));
  }
}

TEST(RecordShutdown, EarlyWarningsReachTheLogAndTheKeyNeverDoes) {
  Engine e;
  const std::string key = "vl-0123456789abcdef0123456789abcdef";
  e.env = {{"VISTREL_API_KEY", key}};
  // A stored "audio off" overridden by a device flag is warned about before logging exists.
  {
    std::ofstream store(e.dir.path() / "store.bin");
    store << R"({"settings": {"disableAudio": true}})";
  }
  auto args = e.record_args(test::free_port());
  std::erase(args, std::string("--disable-audio"));
  args.insert(args.end(), {"--audio-device", "Nothing Here (input)"});
  e.start(args);
  ASSERT_TRUE(e.wait_for_output("Server listening on 127.0.0.1:")) << e.output();
  ::kill(e.pid, SIGINT);
  EXPECT_EQ(e.wait_exit(), 0);
  const auto text = e.output();
  expect_in_order(text, {"audio was disabled in the persisted store; an explicit audio-input flag re-enabled it",
                         "api auth: key resolved via VISTREL_API_KEY env"});
  const auto at = text.find("audio was disabled in the persisted store");
  const auto line_start = text.rfind('\n', at);
  EXPECT_NE(text.substr(line_start + 1, at - line_start).find("WARN"), std::string::npos);
  EXPECT_EQ(text.find(key), std::string::npos);
  for (const auto& f : fs::directory_iterator(e.dir.path()))
    if (f.path().extension() == ".log") {
      EXPECT_EQ(slurp(f.path()).find(key), std::string::npos) << f.path();
    }
}

TEST(RecordShutdown, HeldPortFailsBeforeServing) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Engine e;
  e.start(e.record_args(ntohs(a.sin_port)));
  EXPECT_EQ(e.wait_exit(), 1);
  ::close(fd);
  const auto text = e.output();
  EXPECT_NE(text.find("Error: port already in use"), std::string::npos) << text;
  EXPECT_EQ(text.find("Server listening"), std::string::npos);
}

TEST(RecordShutdown, BindErrorRunsTheCommonEndAndExitsOne) {
  // The loopback check passes (127.0.0.1 is free) but the LAN listener cannot take the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.2");
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  Engine e;
  auto args = e.record_args(ntohs(a.sin_port));
  args.push_back("--listen-on-lan");
  e.start(args);
  EXPECT_EQ(e.wait_exit(), 1);
  ::close(fd);
  const auto text = e.output();
  expect_in_order(text, {"API server listening on 0.0.0.0:", "server stopped with error: ", "audio manager stopped",
                         "shutdown complete", "Error: "});
  EXPECT_EQ(text.find("Server listening"), std::string::npos);
}

TEST(RecordShutdown, WatchedProcessEndingStopsTheEngine) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("sleep", "sleep", "3", nullptr);
    ::_exit(127);
  }
  std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
  Engine e;
  auto args = e.record_args(test::free_port());
  args.push_back("--auto-destruct-pid");
  args.push_back(std::to_string(child));
  e.start(args);
  const int code = e.wait_exit(25s);
  reaper.join();
  EXPECT_EQ(code, 0) << e.output();
  expect_in_order(e.output(), {fmt::format("watching pid {} for auto-destruction", child), "Server listening",
                               fmt::format("Watched pid ({}) has stopped, initiating shutdown", child),
                               "recording completed", "audio manager stopped", "shutdown complete"});
}

// Snapshot compaction starts with the engine unless the flag says no, and ends before the
// database closes.
TEST(RecordShutdown, SnapshotCompactionStartsUnlessDisabled) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "default");
    Engine e;
    auto args = e.record_args(test::free_port());
    if (disabled) args.push_back("--disable-snapshot-compaction");
    e.start(args);
    ASSERT_TRUE(e.wait_for_output("Server listening on 127.0.0.1:")) << e.output();
    if (!disabled) {
      ASSERT_TRUE(e.wait_for_output("snapshot compaction worker started (min_age=600s, poll=300s)"));
    }
    ::kill(e.pid, SIGINT);
    EXPECT_EQ(e.wait_exit(), 0) << e.output();
    const auto text = e.output();
    const auto count = [&](std::string_view needle) {
      std::size_t n = 0;
      for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("snapshot compaction disabled via --disable-snapshot-compaction"), disabled ? 1u : 0u) << text;
    EXPECT_EQ(count("snapshot compaction worker started"), disabled ? 0u : 1u) << text;
    EXPECT_EQ(count("snapshot compaction is not available in this build"), 0u);
    if (!disabled) expect_in_order(text, {"snapshot compaction worker shutting down", "shutdown complete"});
  }
}

TEST(RecordShutdown, UnbuiltCommandsSaySoAndExitOne) {
  for (std::string cmd : {"doctor", "export"}) {
    Engine e;
    e.start({cmd});
    EXPECT_EQ(e.wait_exit(), 1);
    EXPECT_EQ(e.output(), fmt::format("Error: the `{}` command is not available in this build yet\n", cmd));
  }
}

}  // namespace
}  // namespace vistrel::engine::record
