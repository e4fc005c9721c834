#include "vistrel/core/atomic_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/files/file_ops.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::core {
namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

// One permit per file, for the life of the process (a handful of files ever use it).
std::shared_ptr<runtime::Semaphore> file_semaphore(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<runtime::Semaphore>> table;
  const std::string key = std::filesystem::absolute(path).lexically_normal().string();
  std::lock_guard lock(mutex);
  auto& slot = table[key];
  if (!slot) slot = std::make_shared<runtime::Semaphore>(1);
  return slot;
}

std::optional<AtomicWriteError> update_under_flock(const std::filesystem::path& path, const FileChange& change) {
  const std::string lock_path = path.string() + ".lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return AtomicWriteError{AtomicStep::lock, last_error()};
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    auto e = last_error();
    ::close(lock_fd);
    return AtomicWriteError{AtomicStep::lock, e};
  }
  std::optional<AtomicWriteError> result;
  std::optional<std::string> current;
  auto file = read_whole_file(path);
  if (!file.error) {
    current = std::move(file.bytes);
  } else if (file.error != std::errc::no_such_file_or_directory) {
    result = AtomicWriteError{AtomicStep::read, file.error};
  }
  if (!result) {
    if (auto next = change(std::move(current))) result = write_file_atomic(path, *next);
  }
  ::close(lock_fd);  // releases the flock
  return result;
}
}  // namespace

std::string_view atomic_step_name(AtomicStep step) noexcept {
  switch (step) {
    case AtomicStep::create_temp:
      return "create temp file";
    case AtomicStep::write:
      return "write";
    case AtomicStep::rename:
      return "rename";
    case AtomicStep::sync_dir:
      return "sync folder";
    case AtomicStep::lock:
      return "lock";
    case AtomicStep::read:
      return "read";
  }
  return "write";
}

std::string AtomicWriteError::to_string() const {
  return fmt::format("{}: {}", atomic_step_name(step), code.message());
}

std::optional<AtomicWriteError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  files::FileOps& ops = files::file_ops();
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ops.mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return AtomicWriteError{AtomicStep::create_temp, last_error()};
  auto fail = [&](AtomicStep step, std::error_code code) {
    ops.close(fd);
    ops.unlink(name.data());
    return AtomicWriteError{step, code};
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ops.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AtomicStep::write, last_error());
    }
    if (n == 0) return fail(AtomicStep::write, std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  if (ops.fchmod(fd, 0600) != 0) return fail(AtomicStep::write, last_error());
  if (ops.fsync(fd) != 0) return fail(AtomicStep::write, last_error());
  if (ops.close(fd) != 0) {
    auto e = last_error();
    ops.unlink(name.data());
    return AtomicWriteError{AtomicStep::write, e};
  }
  if (ops.rename(name.data(), path.c_str()) != 0) {
    auto e = last_error();
    ops.unlink(name.data());
    return AtomicWriteError{AtomicStep::rename, e};
  }
  if (files::fsync_parent_folder(path) != 0) return AtomicWriteError{AtomicStep::sync_dir, last_error()};
  return std::nullopt;
}

ReadResult read_whole_file(const std::filesystem::path& path) {
  ReadResult r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = last_error();
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = last_error();
      r.bytes.clear();
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return r;
}

boost::asio::awaitable<std::optional<AtomicWriteError>> update_file_locked(std::filesystem::path path,
                                                                           FileChange change) {
  auto sem = file_semaphore(path);
  auto permit = co_await sem->acquire();
  if (!permit) co_return AtomicWriteError{AtomicStep::lock, std::make_error_code(std::errc::operation_canceled)};
  auto job = [&path, &change] { return update_under_flock(path, change); };
  auto result = co_await runtime::spawn_blocking(std::move(job));
  co_return result;
}

}  // namespace vistrel::core
