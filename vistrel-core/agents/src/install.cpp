#include "vistrel/agents/install.hpp"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/runtime/log.hpp"

#ifndef VISTREL_PI_AGENT_DIR
#define VISTREL_PI_AGENT_DIR ""
#endif

namespace vistrel::agents {

namespace {

constexpr std::string_view kTarget = "vistrel_core::agents::install";

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

AgentError not_installed(const PiLocation& where) {
  return {AgentErrorKind::not_installed,
          {},
          fmt::format("pi agent is not installed in {}: run scripts/setup.sh", where.install_dir.string())};
}

}  // namespace

std::string_view kind_name(AgentErrorKind kind) {
  switch (kind) {
    case AgentErrorKind::not_installed:
      return "not_installed";
    case AgentErrorKind::not_found:
      return "not_found";
    case AgentErrorKind::io:
      return "io";
    case AgentErrorKind::spawn:
      return "spawn";
  }
  return "unknown";
}

PiLocation PiLocation::from_environment() {
  PiLocation where;
  where.install_dir = env_nonempty("VISTREL_PI_AGENT_DIR").value_or(VISTREL_PI_AGENT_DIR);
  if (auto p = env_nonempty("VISTREL_PI_PATH")) where.pi_path = *p;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) where.engine_dir = self.parent_path();
  where.home = core::home_dir();
  return where;
}

std::filesystem::path PiLocation::entry() const {
  return install_dir / "node_modules" / "@earendil-works" / "pi-coding-agent" / "dist" / "cli.js";
}

std::filesystem::path PiLocation::package_json() const {
  return install_dir / "node_modules" / "@earendil-works" / "pi-coding-agent" / "package.json";
}

std::filesystem::path PiLocation::pinned_bun() const {
  return install_dir / "node_modules" / "@oven" / "bun-linux-x64-baseline" / "bin" / "bun";
}

std::optional<std::filesystem::path> locate_bun(const PiLocation& where) {
  if (!where.install_dir.empty() && executable_file(where.pinned_bun())) return where.pinned_bun();
  std::vector<std::filesystem::path> candidates;
  if (where.engine_dir) candidates.push_back(*where.engine_dir / "bun");
  const std::string home = where.home ? where.home->string() : std::string();
  candidates.emplace_back(home + "/.bun/bin/bun");
  candidates.emplace_back("/opt/homebrew/bin/bun");
  candidates.emplace_back("/usr/local/bin/bun");
  for (const auto& c : candidates) {
    if (executable_file(c)) return c;
  }
  return std::nullopt;
}

std::optional<PiCommand> locate_pi(const PiLocation& where) {
  if (where.pi_path) {
    if (!path_exists(*where.pi_path)) return std::nullopt;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      log::warn(kTarget, "VISTREL_PI_PATH names {}: running it directly, not the pinned agent {}",
                where.pi_path->string(), kPiVersion);
    }
    return PiCommand{where.pi_path->string(), {}, false};
  }
  if (where.install_dir.empty() || !path_exists(where.entry())) return std::nullopt;
  if (auto bun = locate_bun(where)) return PiCommand{bun->string(), {where.entry().string()}, true};
  return PiCommand{where.entry().string(), {}, true};
}

std::expected<void, AgentError> verify_pi_install(const PiLocation& where) {
  if (where.install_dir.empty() || !path_exists(where.entry())) return std::unexpected(not_installed(where));
  auto text = core::read_whole_file(where.package_json());
  std::optional<std::string> version;
  if (!text.error) {
    if (auto doc = core::parse_json(text.bytes); doc && doc->is_object()) {
      if (auto it = doc->find("version"); it != doc->end() && it->is_string()) version = it->get<std::string>();
    }
  }
  if (version != kPiVersion) {
    if (version) log::info(kTarget, "local pi version {} differs from expected {}", *version, kPiVersion);
    return std::unexpected(not_installed(where));
  }
  if (!locate_bun(where)) {
    return std::unexpected(
        AgentError{AgentErrorKind::not_installed, {}, "bun not found — install from scripts/setup.sh"});
  }
  log::debug(kTarget, "pi already installed");
  return {};
}

}  // namespace vistrel::agents
