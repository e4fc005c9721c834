#include "vistrel/core/process.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "vistrel/testing/matchers.hpp"
#include "vistrel/testing/temp_dir.hpp"

using vistrel::testing::IsOk;

using namespace vistrel::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Command sh(std::string script) { return std::move(Command("sh").arg("-c").arg(std::move(script))); }

struct TempDir : vistrel::testing::TempDir {
  TempDir() : vistrel::testing::TempDir("vistrel-process", Env::untouched) {}
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or a zombie waiting for its new parent to reap it.
bool process_is_dead(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X')) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(Process, ExitStatuses) {
  struct Case {
    std::string script;
    ExitStatus want;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", {0, std::nullopt}, "exit status 0"},
      {"exit 3", {3, std::nullopt}, "exit status 3"},
      {"exit 255", {255, std::nullopt}, "exit status 255"},
      {"kill -9 $$", {std::nullopt, SIGKILL}, "signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run(sh(c.script));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, c.want);
    EXPECT_EQ(r->status.to_string(), c.text);
    EXPECT_EQ(r->status.success(), c.script == "exit 0");
  }
}

TEST(Process, CapturesBothStreamsAndCapsThem) {
  auto r = run(sh("printf 'to out'; printf 'to err' >&2"));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->stdout_data, "to out");
  EXPECT_EQ(r->stderr_data, "to err");
  EXPECT_FALSE(r->stdout_truncated);

  // The child keeps writing past the cap and is not blocked by it.
  auto capped = run(Command("head").arg("-c").arg("300000").arg("/dev/zero"), {.max_output_bytes = 1000});
  ASSERT_THAT(capped, IsOk());
  EXPECT_TRUE(capped->status.success());
  EXPECT_EQ(capped->stdout_data.size(), 1000u);
  EXPECT_TRUE(capped->stdout_truncated);

  auto merged = run(sh("echo a; echo b >&2").stderr_to(Stdio::to_stdout()));
  ASSERT_THAT(merged, IsOk());
  EXPECT_EQ(merged->stdout_data, "a\nb\n");
}

TEST(Process, FeedsStandardInput) {
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
  auto echoed = run(Command("cat"), {.input = big});
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(echoed->stdout_data, big);

  // A child that never reads its input: no SIGPIPE here, and the run still succeeds.
  auto ignored = run(Command("true"), {.input = big});
  ASSERT_TRUE(ignored) << ignored.error().to_string();
  EXPECT_TRUE(ignored->status.success());

  // Without input the child reads end of file at once.
  auto empty = run(Command("wc").arg("-c"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stdout_data, "0\n");
}

TEST(Process, EnvironmentEditsAndScrub) {
  ::setenv("VISTREL_TEST_SECRET", "s3cr3t", 1);
  ::setenv("VISTREL_TEST_TOKEN_A", "a", 1);
  auto inherited = run(Command("env"));
  ASSERT_THAT(inherited, IsOk());
  EXPECT_NE(inherited->stdout_data.find("VISTREL_TEST_SECRET=s3cr3t"), std::string::npos);

  auto scrubbed = run(Command("env")
                          .env_remove("VISTREL_TEST_SECRET")
                          .env(Environment::inherit()
                                   .remove("VISTREL_TEST_SECRET")
                                   .remove_prefix("VISTREL_TEST_TOKEN_")
                                   .set("VISTREL_TEST_ADDED", "1")));
  ASSERT_THAT(scrubbed, IsOk());
  EXPECT_EQ(scrubbed->stdout_data.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(scrubbed->stdout_data.find("VISTREL_TEST_TOKEN_A"), std::string::npos);
  EXPECT_NE(scrubbed->stdout_data.find("VISTREL_TEST_ADDED=1\n"), std::string::npos);
  EXPECT_NE(scrubbed->stdout_data.find("PATH="), std::string::npos);

  // A full replacement: the child sees exactly the variables given (PATH lookup falls back).
  auto exact = run(Command("env").env(Environment::empty().set("ONLY", "this")));
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->stdout_data, "ONLY=this\n");
  ::unsetenv("VISTREL_TEST_SECRET");
  ::unsetenv("VISTREL_TEST_TOKEN_A");
}

TEST(Process, TimeOutEndsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild.pid";
  // The shell and its grandchild ignore SIGTERM, so only the SIGKILL after the grace ends them.
  const auto started = std::chrono::steady_clock::now();
  auto r = run(sh("trap '' TERM; sleep 30 & echo $! > '" + pid_file.string() + "'; echo partial >&2; wait"),
               {.timeout = 300ms, .kill_grace = 100ms});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessErrorKind::timed_out);
  EXPECT_EQ(r.error().program, "sh");
  EXPECT_EQ(r.error().stderr_tail, "partial\n");
  EXPECT_LT(took, 10s);
  const pid_t grandchild = std::stoi(read_file(pid_file));
  EXPECT_TRUE(process_is_dead(grandchild));
}

TEST(Process, StartFailures) {
  TempDir dir;
  const auto not_exec = dir.path() / "script.sh";
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  fs::permissions(not_exec, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    Command command;
    ProcessErrorKind kind;
  };
  const Case cases[] = {
      {Command("vistrel-no-such-program-here"), ProcessErrorKind::not_found},
      {Command("/nonexistent/dir/prog"), ProcessErrorKind::not_found},
      {Command(""), ProcessErrorKind::not_found},
      {Command(not_exec.string()), ProcessErrorKind::spawn_failed},
      {std::move(Command("pwd").cwd(dir.path() / "missing")), ProcessErrorKind::spawn_failed},
      {std::move(Command("cat").stdin_to(Stdio::file(dir.path() / "missing.txt", Stdio::FileMode::read))),
       ProcessErrorKind::spawn_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.program());
    auto r = run(c.command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
    EXPECT_EQ(r.error().program, c.command.program());
  }
  // Same through spawn(); the arguments are kept as context.
  auto s = spawn(Command("vistrel-no-such-program-here").arg("--flag"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().args, std::vector<std::string>{"--flag"});
  EXPECT_EQ(s.error().to_string(), "vistrel-no-such-program-here: program not found on PATH");
}

TEST(Process, WorkingDirAndFiles) {
  TempDir dir;
  auto where = run(Command("pwd").cwd(dir.path()));
  ASSERT_THAT(where, IsOk());
  EXPECT_EQ(where->stdout_data, fs::canonical(dir.path()).string() + "\n");

  const auto log = dir.path() / "out.log";
  auto first = run(sh("echo one; echo two >&2").stdout_to(Stdio::file(log)).stderr_to(Stdio::to_stdout()));
  ASSERT_THAT(first, IsOk());
  auto second = run(sh("echo three").stdout_to(Stdio::file(log, Stdio::FileMode::append)));
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(read_file(log), "one\ntwo\nthree\n");
}

TEST(Process, ChildHandle) {
  auto child = spawn(Command("sleep").arg("10"));
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(child->process_group(), child->pid());
  EXPECT_GE(child->wait_fd(), 0);

  auto running = child->wait_for(50ms);
  ASSERT_THAT(running, IsOk());
  EXPECT_FALSE(*running);
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(child->kill());  // reaped: a no-op, not a stray signal

  // terminate() on a child that honours SIGTERM ends it within the grace.
  auto polite = spawn(Command("sleep").arg("10"));
  ASSERT_THAT(polite, IsOk());
  auto ended = polite->terminate(5s);
  ASSERT_THAT(ended, IsOk());
  EXPECT_EQ(ended->signal, SIGTERM);

  // Pipes are readable through the handle.
  auto talker = spawn(Command("cat").stdin_to(Stdio::pipe()).stdout_to(Stdio::pipe()));
  ASSERT_THAT(talker, IsOk());
  ASSERT_EQ(::write(talker->stdin_fd(), "ping", 4), 4);
  talker->close_stdin();
  char buf[8] = {};
  ASSERT_EQ(::read(talker->stdout_fd(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
  auto done = talker->wait_for(5s);
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE((*done)->success());

  // Dropping a running child kills and reaps it.
  pid_t dropped = 0;
  {
    auto temp = spawn(Command("sleep").arg("10"));
    ASSERT_THAT(temp, IsOk());
    dropped = temp->pid();
  }
  EXPECT_TRUE(process_is_dead(dropped));
}

TEST(Process, NewSessionLeadsItsOwnSessionAndGroup) {
  auto child = spawn(Command("sleep").arg("10").new_session(true));
  ASSERT_TRUE(child) << child.error().to_string();
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(child->process_group(), child->pid());
  // The group is what kill() and terminate() signal.
  auto status = child->terminate(1000ms);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(Process, ChildStartsClean) {
  // A descriptor the parent forgot to mark close-on-exec does not leak into the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto r = run(sh("test -e /proc/self/fd/" + std::to_string(leaked)));
  ::close(leaked);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->status.code, 1);

  // An ignored SIGPIPE in the parent is not passed on: `yes` dies quietly of SIGPIPE.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto piped = run(sh("yes | head -n 1"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_THAT(piped, IsOk());
  EXPECT_EQ(piped->stdout_data, "y\n");
  EXPECT_EQ(piped->stderr_data, "");
}

TEST(Process, FindProgram) {
  EXPECT_EQ(find_program("sh", "/nonexistent::/bin"), fs::path("/bin/sh"));
  EXPECT_FALSE(find_program("sh", ""));
  EXPECT_FALSE(find_program("sh", "/nonexistent"));
}
