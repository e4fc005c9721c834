#include "vistrel/files/file_ops.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vistrel::files {
namespace {

class PosixFileOps final : public FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int mkostemp(char* path_template, int flags) override { return ::mkostemp(path_template, flags); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
};

std::atomic<FileOps*> g_current{nullptr};

}  // namespace

FileOps& posix_file_ops() {
  static PosixFileOps ops;
  return ops;
}

FileOps& file_ops() {
  FileOps* ops = g_current.load(std::memory_order_acquire);
  return ops ? *ops : posix_file_ops();
}

ScopedFileOps::ScopedFileOps(FileOps& ops) : previous_(g_current.exchange(&ops, std::memory_order_acq_rel)) {}
ScopedFileOps::~ScopedFileOps() { g_current.store(previous_, std::memory_order_release); }

int fsync_parent_folder(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  FileOps& ops = file_ops();
  const int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = ops.fsync(fd);
  const int err = errno;
  ops.close(fd);
  if (rc != 0 && err == EINVAL) rc = 0;
  errno = err;
  return rc;
}

}  // namespace vistrel::files
