// Children through the ffmpeg gate: output and status captured, and a child whose wait is
// cancelled (a task abort or a token) ends as a cancellation, killed, reaped, its permit back.
#include "vistrel/core/ffmpeg/child_gate.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::core::ffmpeg {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<Output, ProcessError>;

class FfmpegChildGate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vistrel-gate-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    rt_ = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  }
  void TearDown() override { fs::remove_all(root_); }

  // A child that records its pid, then waits long past any test.
  Command long_child() const {
    Command cmd("/bin/sh");
    cmd.args({"-c", "echo $$ > \"$0\"; exec sleep 60", (root_ / "pid").string()});
    return cmd;
  }
  pid_t wait_for_pid() const {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(root_ / "pid");
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  fs::path root_;
  std::unique_ptr<runtime::Runtime> rt_;
};

TEST_F(FfmpegChildGate, CapturesOutputAndStatus) {
  Command cmd("/bin/sh");
  cmd.args({"-c", "printf out; printf err >&2; exit 3"});
  auto r = rt_->block_on(run_ffmpeg_child(std::move(cmd)));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->stdout_data, "out");
  EXPECT_EQ((*r)->stderr_data, "err");
  EXPECT_EQ((*r)->status.code, 3);
}

// Both ways of stopping a waiting child: the task aborted, or a token the wait races.
TEST_F(FfmpegChildGate, CancelledChildEndsAsCancellation) {
  const std::size_t permits = ffmpeg_child_gate().available();
  for (const bool by_token : {false, true}) {
    SCOPED_TRACE(by_token ? "token" : "abort");
    fs::remove(root_ / "pid");
    runtime::CancellationToken token;
    runtime::JoinHandle<Result> task;
    runtime::JoinHandle<std::expected<Result, runtime::RuntimeError>> raced;
    if (by_token) {
      raced = runtime::spawn(rt_->handle(), "gate child",
                             runtime::with_cancellation(token, run_ffmpeg_child(long_child())));
    } else {
      task = runtime::spawn(rt_->handle(), "gate child", run_ffmpeg_child(long_child()));
    }
    const pid_t pid = wait_for_pid();
    ASSERT_GT(pid, 0);
    // block_on's own result, then the join's: the task ends as cancelled, not as failed.
    if (by_token) {
      token.cancel();
      auto r = rt_->block_on(raced.join());
      ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : r.error().to_string());
      ASSERT_FALSE(r->value().has_value());
      EXPECT_TRUE(r->value().error().is(runtime::ErrorKind::cancelled)) << r->value().error().to_string();
    } else {
      task.abort();
      auto r = rt_->block_on(task.join());
      ASSERT_TRUE(r);
      ASSERT_FALSE(r->has_value());
      EXPECT_TRUE(r->error().is(runtime::ErrorKind::cancelled)) << r->error().to_string();
    }
    // Killed and reaped: no such process (a zombie would still answer).
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ffmpeg_child_gate().available(), permits);
  }
}

}  // namespace
}  // namespace vistrel::core::ffmpeg
