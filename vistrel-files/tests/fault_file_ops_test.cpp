// The wrapper's own model: which call fails, and what a power cut leaves of each file.
#include "vistrel/files/testing/fault_file_ops.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace vistrel::files::testing {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "vistrel-files-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int put(FileOps& ops, const fs::path& p, std::string_view text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  const int fd = ops.open(p.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (ops.write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  return fd;
}

TEST(FaultFileOps, TheChosenCallFailsWithItsErrnoAndDoesNothing) {
  Folder dir;
  FaultFileOps ops;
  ops.fail_call(1, ENOSPC);  // the write
  const int fd = ops.open((dir / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(ops.write(fd, "abc", 3), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ops.write(fd, "abc", 3), 3);  // only that one
  ops.fail_next(Call::rename, EXDEV);
  EXPECT_EQ(ops.close(fd), 0);
  EXPECT_EQ(ops.rename((dir / "a").c_str(), (dir / "b").c_str()), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_EQ(ops.rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
  const std::vector<Call> want{Call::open, Call::write, Call::write, Call::close, Call::rename, Call::rename};
  EXPECT_EQ(ops.calls(), want);
}

TEST(FaultFileOps, APowerCutKeepsWhatWasSyncedAndFollowsRenames) {
  Folder dir;
  { std::ofstream(dir / "old") << "before"; }
  FaultFileOps ops;
  // Synced, then more written: the synced part stays.
  int fd = put(ops, dir / "synced", "kept");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ops.fsync(fd), 0);
  ASSERT_EQ(ops.write(fd, "+lost", 5), 5);
  ops.close(fd);
  // Never synced, renamed over an old file: the new name holds nothing.
  fd = put(ops, dir / "tmp", "unsynced");
  ops.close(fd);
  ASSERT_EQ(ops.rename((dir / "tmp").c_str(), (dir / "old").c_str()), 0);
  // Appended to a file that was there before: its earlier length stays.
  { std::ofstream(dir / "log") << "line1\n"; }
  fd = put(ops, dir / "log", "line2\n", O_WRONLY | O_APPEND);
  ops.close(fd);

  ops.cut_power_after(ops.calls().size() - 1);
  EXPECT_EQ(ops.open((dir / "x").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(fs::exists(dir / "x"));
  ops.power_cut_leaves();

  EXPECT_EQ(slurp(dir / "synced"), "kept");
  EXPECT_EQ(slurp(dir / "old"), "");
  EXPECT_FALSE(fs::exists(dir / "tmp"));
  EXPECT_EQ(slurp(dir / "log"), "line1\n");
}

TEST(FaultFileOps, ScopedFileOpsPutsTheWrapperInForceAndRestoresTheRealCalls) {
  Folder dir;
  FaultFileOps ops;
  {
    ScopedFileOps scope(ops);
    EXPECT_EQ(&file_ops(), &ops);
    ASSERT_EQ(fsync_parent_folder(dir / "f"), 0);
  }
  EXPECT_EQ(&file_ops(), &posix_file_ops());
  const std::vector<Call> want{Call::open, Call::fsync, Call::close};
  EXPECT_EQ(ops.calls(), want);
}

}  // namespace
}  // namespace vistrel::files::testing
