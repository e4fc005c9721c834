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

using test::Engine;
using test::expect_in_order;
using test::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
