#pragma once
// Where the pinned coding agent and its script runtime are. The set-up script installs both into
// one folder (the build records it; VISTREL_PI_AGENT_DIR overrides it); the engine only verifies
// and locates them. VISTREL_PI_PATH names another agent program, run directly and unpinned.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/agents/error.hpp"

namespace vistrel::agents {

inline constexpr std::string_view kPiVersion = "0.75.4";

struct PiLocation {
  std::filesystem::path install_dir;
  std::optional<std::filesystem::path> pi_path;
  // The folder beside the running engine, searched for "bun" after the pinned one (none: not searched).
  std::optional<std::filesystem::path> engine_dir;
  // The home folder for the runtime's user-level places (none: "").
  std::optional<std::filesystem::path> home;

  // VISTREL_PI_AGENT_DIR or the build's folder; VISTREL_PI_PATH when set and not empty.
  static PiLocation from_environment();
  std::filesystem::path entry() const;         // <dir>/node_modules/@earendil-works/pi-coding-agent/dist/cli.js
  std::filesystem::path package_json() const;  // that package's package.json
  std::filesystem::path pinned_bun() const;    // <dir>/node_modules/@oven/bun-linux-x64-baseline/bin/bun
};

// The program and the arguments before the run's own.
struct PiCommand {
  std::string program;
  std::vector<std::string> first_args;
  bool pinned = false;
};

// The pinned bun, then the folder of the engine, ~/.bun/bin, /opt/homebrew/bin, /usr/local/bin.
std::optional<std::filesystem::path> locate_bun(const PiLocation& where);
// VISTREL_PI_PATH when it exists (warned once as unpinned), else the pinned entry under bun.
// No search path and no user-level places: any program named pi would get the user's tokens.
std::optional<PiCommand> locate_pi(const PiLocation& where);
// The entry, its version and the runtime; runs nothing. Errors say to run the set-up script.
std::expected<void, AgentError> verify_pi_install(const PiLocation& where);

}  // namespace vistrel::agents
