#include "vistrel/files/testing/fault_file_ops.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vistrel::files::testing {

std::string_view call_name(Call c) {
  switch (c) {
    case Call::open:
      return "open";
    case Call::mkostemp:
      return "mkostemp";
    case Call::write:
      return "write";
    case Call::fchmod:
      return "fchmod";
    case Call::fsync:
      return "fsync";
    case Call::close:
      return "close";
    case Call::rename:
      return "rename";
    case Call::unlink:
      return "unlink";
  }
  return "?";
}

void FaultFileOps::fail_call(std::size_t index, int err) {
  std::lock_guard lk(mu_);
  fail_index_ = index;
  fail_err_ = err;
}

void FaultFileOps::fail_next(Call c, int err) {
  std::lock_guard lk(mu_);
  fail_kind_ = c;
  fail_err_ = err;
}

void FaultFileOps::cut_power_after(std::size_t index) {
  std::lock_guard lk(mu_);
  cut_after_ = index;
}

std::vector<Call> FaultFileOps::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

bool FaultFileOps::intercept(Call c) {
  std::lock_guard lk(mu_);
  const std::size_t index = calls_.size();
  calls_.push_back(c);
  if (cut_after_ && index > *cut_after_) {
    errno = EIO;
    return true;
  }
  if ((fail_index_ && *fail_index_ == index) || (fail_kind_ && *fail_kind_ == c)) {
    if (fail_kind_ == c) fail_kind_.reset();
    errno = fail_err_;
    return true;
  }
  return false;
}

void FaultFileOps::opened(int fd, const std::string& path, int flags) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard lk(mu_);
  fd_paths_[fd] = path;
  auto [it, fresh] = files_.try_emplace(path);
  if (fresh) {
    it->second.path = path;
    // What a file held before this run counts as on the disk; a new one holds nothing yet.
    it->second.synced = (flags & O_TRUNC) ? 0 : static_cast<std::uint64_t>(st.st_size);
    it->second.dirty = (flags & O_TRUNC) != 0;
  }
}

int FaultFileOps::open(const char* path, int flags, mode_t mode) {
  if (intercept(Call::open)) return -1;
  const int fd = ForwardingFileOps::open(path, flags, mode);
  if (fd >= 0) opened(fd, path, flags);
  return fd;
}

int FaultFileOps::mkostemp(char* path_template, int flags) {
  if (intercept(Call::mkostemp)) return -1;
  const int fd = ForwardingFileOps::mkostemp(path_template, flags);
  if (fd >= 0) opened(fd, path_template, flags);
  return fd;
}

ssize_t FaultFileOps::write(int fd, const void* data, std::size_t size) {
  if (intercept(Call::write)) return -1;
  const ssize_t n = ForwardingFileOps::write(fd, data, size);
  if (n > 0) {
    std::lock_guard lk(mu_);
    if (auto it = fd_paths_.find(fd); it != fd_paths_.end()) files_[it->second].dirty = true;
  }
  return n;
}

int FaultFileOps::fchmod(int fd, mode_t mode) {
  if (intercept(Call::fchmod)) return -1;
  return ForwardingFileOps::fchmod(fd, mode);
}

int FaultFileOps::fsync(int fd) {
  if (intercept(Call::fsync)) return -1;
  const int rc = ForwardingFileOps::fsync(fd);
  if (rc == 0) {
    std::lock_guard lk(mu_);
    if (auto it = fd_paths_.find(fd); it != fd_paths_.end()) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) {
        auto& f = files_[it->second];
        f.synced = static_cast<std::uint64_t>(st.st_size);
        f.dirty = false;
      }
    }
  }
  return rc;
}

int FaultFileOps::close(int fd) {
  // A close after the cut still frees the descriptor: the process lives on in the test.
  const bool failed = intercept(Call::close);
  const int rc = ForwardingFileOps::close(fd);
  {
    std::lock_guard lk(mu_);
    fd_paths_.erase(fd);
  }
  if (failed) {
    errno = EIO;
    return -1;
  }
  return rc;
}

int FaultFileOps::rename(const char* from, const char* to) {
  if (intercept(Call::rename)) return -1;
  const int rc = ForwardingFileOps::rename(from, to);
  if (rc == 0) {
    std::lock_guard lk(mu_);
    files_.erase(to);
    if (auto node = files_.extract(from)) {
      node.key() = to;
      node.mapped().path = to;
      files_.insert(std::move(node));
    }
    for (auto& [fd, path] : fd_paths_) {
      if (path == from) path = to;
    }
  }
  return rc;
}

int FaultFileOps::unlink(const char* path) {
  if (intercept(Call::unlink)) return -1;
  const int rc = ForwardingFileOps::unlink(path);
  if (rc == 0) {
    std::lock_guard lk(mu_);
    files_.erase(path);
  }
  return rc;
}

void FaultFileOps::power_cut_leaves() {
  std::lock_guard lk(mu_);
  for (auto& [path, f] : files_) {
    if (!f.dirty) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > f.synced) {
      (void)::truncate(path.c_str(), static_cast<off_t>(f.synced));
    }
    f.dirty = false;
  }
}

void for_each_fault(const std::function<void()>& reset, const std::function<bool()>& write,
                    const std::function<void(const FaultRun&)>& check) {
  std::vector<Call> clean;
  {
    reset();
    FaultFileOps ops;
    ScopedFileOps scope(ops);
    if (!write()) throw std::runtime_error("the writer fails without a fault");
    clean = ops.calls();
  }
  std::size_t first_rename = clean.size();
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (clean[i] == Call::rename) {
      first_rename = i;
      break;
    }
  }
  for (std::size_t i = 0; i < clean.size(); ++i) {
    for (const bool cut : {false, true}) {
      reset();
      FaultRun run;
      run.index = i;
      run.call = clean[i];
      run.power_cut = cut;
      // A cut after the rename's call leaves the rename done.
      run.before_rename = cut ? i < first_rename : i <= first_rename;
      FaultFileOps ops;
      {
        ScopedFileOps scope(ops);
        if (cut) {
          ops.cut_power_after(i);
        } else {
          ops.fail_call(i, EIO);
        }
        run.reported_ok = write();
      }
      if (cut) ops.power_cut_leaves();
      check(run);
    }
  }
}

}  // namespace vistrel::files::testing
