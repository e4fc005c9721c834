#include "services/home_probe.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/core/memory_export.hpp"

namespace vistrel::connect::services {

TestResult probe_home_folder(const std::filesystem::path& folder) {
  if (auto made = core::memory_export::ensure_home_dir(folder); !made) {
    return std::unexpected(integration_error(IntegrationErrorKind::local, made.error()));
  }
  const std::filesystem::path probe = folder / ".vistrel-write-probe";
  auto not_writable = [&folder](int err) {
    return std::unexpected(integration_error(
        IntegrationErrorKind::local, fmt::format("{} is not writable: {}", folder.string(), std::strerror(err))));
  };
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return not_writable(errno);
  const bool wrote = ::write(fd, "ok", 2) == 2;
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  const int close_errno = errno;
  if (!wrote || !closed) {
    ::unlink(probe.c_str());
    return not_writable(!wrote ? (write_errno ? write_errno : EIO) : close_errno);
  }
  ::unlink(probe.c_str());  // a probe left behind does no harm
  return fmt::format("ready ({})", folder.string());
}

nlohmann::ordered_json home_settings(const Credentials& credentials) {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  if (credentials.is_object()) {
    if (auto it = credentials.find("home_path"); it != credentials.end() && it->is_string()) {
      settings["home_path"] = it->get<std::string>();
    }
  }
  return settings;
}

}  // namespace vistrel::connect::services
