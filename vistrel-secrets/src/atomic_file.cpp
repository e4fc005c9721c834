#include "atomic_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/files/file_ops.hpp"

namespace vistrel::secrets::detail {
namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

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

}  // namespace vistrel::secrets::detail
