// The shared whole-file writer: 0600 from the start whatever the umask, and update_file_locked
// keeps every read-change-replace whole against tasks of this process and another process.
#include "vistrel/core/atomic_file.hpp"

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace {

using namespace vistrel;

std::optional<std::string> increment(std::optional<std::string> current) {
  const int n = current && !current->empty() ? std::stoi(*current) : 0;
  return std::to_string(n + 1);
}

TEST(AtomicFile, WritesOwnerOnlyUnderAWideUmask) {
  vistrel::testing::TempDir dir("atomic-file");
  const auto path = dir.path() / "token.json";
  const mode_t old = ::umask(022);
  ASSERT_FALSE(core::write_file_atomic(path, "secret"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = core::read_whole_file(path);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.bytes, "secret");
  // A write into a missing folder fails at the temp file and names the step.
  auto err = core::write_file_atomic(dir.path() / "missing" / "x", "y");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->step, core::AtomicStep::create_temp);
  EXPECT_NE(err->to_string().find("create temp file"), std::string::npos);
}

TEST(AtomicFile, LockedUpdatesFromTasksAndAnotherProcessLoseNothing) {
  vistrel::testing::TempDir dir("atomic-file");
  const auto path = dir.path() / "counter";
  constexpr int kTasks = 40, kChildUpdates = 40;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto rt = runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
    int failures = 0;
    for (int i = 0; i < kChildUpdates; ++i) {
      auto r = (*rt)->block_on(core::update_file_locked(path, increment));
      if (!r || *r) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }

  auto rt = runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 8});
  ASSERT_TRUE(rt);
  std::vector<runtime::JoinHandle<std::optional<core::AtomicWriteError>>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back((*rt)->spawn("update", core::update_file_locked(path, increment)));
  for (auto& t : tasks) {
    auto r = (*rt)->block_on(t.join());
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_FALSE(**r);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(core::read_whole_file(path).bytes, std::to_string(kTasks + kChildUpdates));
  // A change that returns none leaves the file alone.
  auto keep = (*rt)->block_on(
      core::update_file_locked(path, [](std::optional<std::string>) { return std::optional<std::string>{}; }));
  ASSERT_TRUE(keep);
  EXPECT_FALSE(*keep);
  EXPECT_EQ(core::read_whole_file(path).bytes, std::to_string(kTasks + kChildUpdates));
}

}  // namespace
