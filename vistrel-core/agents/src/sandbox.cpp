#include "vistrel/agents/sandbox.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vistrel/runtime/log.hpp"

// Debian 12's header stops at ABI 2; the kernel's ABI 3 value of the truncate right, so that a
// newer kernel also refuses truncating files outside the writable folders.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace vistrel::agents {

namespace {

constexpr std::string_view kTarget = "vistrel_core::agents::sandbox";

long ll_create(const landlock_ruleset_attr* attr, std::size_t size, std::uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}
long ll_add(int fd, landlock_rule_type type, const void* attr, std::uint32_t flags) {
  return ::syscall(SYS_landlock_add_rule, fd, type, attr, flags);
}
long ll_restrict(int fd, std::uint32_t flags) { return ::syscall(SYS_landlock_restrict_self, fd, flags); }

// The write, make, remove, refer and truncate rights the ABI knows.
std::uint64_t write_rights(int abi) {
  std::uint64_t r = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) r |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) r |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return r;
}

std::uint64_t file_rights(int abi) {
  std::uint64_t r = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 3) r |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return r;
}

// Restricts the calling thread (and what it starts later). False with errno on failure.
bool restrict_this_thread(const WriteConfinement& rules, int abi) {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = write_rights(abi);
  const int ruleset = static_cast<int>(ll_create(&attr, sizeof attr, 0));
  if (ruleset < 0) return false;
  const auto add = [&](const std::filesystem::path& p, std::uint64_t rights, int open_flags) {
    const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC | open_flags);
    if (fd < 0) {
      log::warn(kTarget, "confinement: {} left out ({})", p.string(), std::strerror(errno));
      return;
    }
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rights;
    beneath.parent_fd = fd;
    if (ll_add(ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) < 0) {
      log::warn(kTarget, "confinement: {} left out ({})", p.string(), std::strerror(errno));
    }
    ::close(fd);
  };
  for (const auto& d : rules.dirs) add(d, write_rights(abi), O_DIRECTORY);
  for (const auto& f : rules.files) add(f, file_rights(abi), 0);
  const bool ok = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ll_restrict(ruleset, 0) == 0;
  const int err = errno;
  ::close(ruleset);
  errno = err;
  return ok;
}

}  // namespace

int landlock_abi_version() {
  const long v = ll_create(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v < 0 ? 0 : static_cast<int>(v);
}

std::expected<core::Child, core::ProcessError> spawn_confined(const core::Command& command,
                                                              const WriteConfinement& rules) {
  const int abi = landlock_abi_version();
  if (abi <= 0) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      log::warn(kTarget,
                "file-write confinement unavailable (no Landlock): the permissions extension's check is advisory");
    }
    return core::spawn(command);
  }
  std::optional<std::expected<core::Child, core::ProcessError>> result;
  // Landlock binds the thread that restricts itself: a thread of its own, ended after the start.
  std::thread([&] {
    if (!restrict_this_thread(rules, abi)) {
      const int err = errno;
      result.emplace(std::unexpected(core::ProcessError{core::ProcessErrorKind::spawn_failed,
                                                        command.program(),
                                                        {},
                                                        err,
                                                        fmt::format("landlock: {}", std::strerror(err)),
                                                        {},
                                                        {}}));
      return;
    }
    result.emplace(core::spawn(command));
  }).join();
  return std::move(*result);
}

}  // namespace vistrel::agents
