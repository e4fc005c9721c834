#include "vistrel/engine/entry.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/paths.hpp"

namespace vistrel::engine {

std::uint64_t parse_fd_limit_target(const char* value) {
  if (value == nullptr) return kDefaultFdLimit;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultFdLimit;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  if (ec != std::errc{} || end != text.data() + text.size()) return kDefaultFdLimit;
  return out;
}

FdLimitOps FdLimitOps::system() {
  FdLimitOps ops;
  ops.get = []() -> std::optional<FdLimits> {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::nullopt;
    return FdLimits{static_cast<std::uint64_t>(rl.rlim_cur), static_cast<std::uint64_t>(rl.rlim_max)};
  };
  ops.set = [](FdLimits l) {
    rlimit rl{static_cast<rlim_t>(l.soft), static_cast<rlim_t>(l.hard)};
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
  };
  return ops;
}

void raise_fd_limit(std::uint64_t target, const FdLimitOps& ops, std::FILE* err) {
  auto current = ops.get();
  if (!current) {
    std::fputs("warning: failed to get current file descriptor limits\n", err);
    return;
  }
  if (current->soft >= target) return;
  const std::uint64_t wanted = std::min(current->hard, target);
  if (!ops.set(FdLimits{wanted, current->hard})) {
    fmt::print(err, "warning: failed to increase file descriptor limit (current: {}, requested: {})\n", current->soft,
               wanted);
    return;
  }
  fmt::print(err, "increased file descriptor limit from {} to {} (hard limit: {})\n", current->soft, wanted,
             current->hard);
}

std::expected<std::filesystem::path, std::error_code> prepare_data_dir(const std::optional<std::string>& dir) {
  std::filesystem::path path = dir ? std::filesystem::path(*dir) : core::default_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  // An existing entry of any kind counts as the marker: never rewritten.
  const auto marker = path / ".metadata_never_index";
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
  return path;
}

std::string fit_banner_value(std::string_view text) {
  constexpr std::size_t kWidth = 34;
  if (text.size() <= kWidth) {
    // Padding counts characters, not bytes.
    std::size_t chars = 0;
    for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    std::string out(text);
    out.append(kWidth - chars, ' ');
    return out;
  }
  // Longest prefix of whole UTF-8 characters within 31 bytes.
  std::size_t cut = 31;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

const std::string& engine_version_string() {
  static const std::string version = fmt::format("{}@{}", kProgramName, kProgramVersion);
  return version;
}

}  // namespace vistrel::engine
