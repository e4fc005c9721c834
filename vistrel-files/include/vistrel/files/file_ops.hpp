#pragma once
// The file calls of the writers that must not leave a torn file (the settings store's and the
// key files' atomic replace, the vault's in-place encryption, the log files), behind one
// interface so that a test can fail any step or cut the power after it. Every call keeps its
// POSIX contract: -1 and errno on failure.
#include <cstddef>
#include <filesystem>

#include <sys/types.h>

namespace vistrel::files {

class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int mkostemp(char* path_template, int flags) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
};

// The real calls.
FileOps& posix_file_ops();

// The calls in force: the real ones unless a ScopedFileOps put others in place.
FileOps& file_ops();

// Puts `ops` in force for its lifetime, for every thread (tests only).
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

// Passes every call on to `next`; a test wrapper overrides the calls it changes.
class ForwardingFileOps : public FileOps {
 public:
  explicit ForwardingFileOps(FileOps& next = posix_file_ops()) : next_(next) {}
  int open(const char* path, int flags, mode_t mode) override { return next_.open(path, flags, mode); }
  int mkostemp(char* path_template, int flags) override { return next_.mkostemp(path_template, flags); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return next_.write(fd, data, size); }
  int fchmod(int fd, mode_t mode) override { return next_.fchmod(fd, mode); }
  int fsync(int fd) override { return next_.fsync(fd); }
  int close(int fd) override { return next_.close(fd); }
  int rename(const char* from, const char* to) override { return next_.rename(from, to); }
  int unlink(const char* path) override { return next_.unlink(path); }

 private:
  FileOps& next_;
};

// Makes a rename or a new file in the folder of `path` durable: opens the folder, fsyncs it and
// closes it. A folder that cannot be synced (EINVAL) counts as synced. 0, or -1 and errno.
int fsync_parent_folder(const std::filesystem::path& path);

}  // namespace vistrel::files
