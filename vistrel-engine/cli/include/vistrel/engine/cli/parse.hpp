#pragma once
// The command-line step: process arguments to either the typed command with its typed-option
// marks, or the texts and status the process ends with. Never exits by itself.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/engine/cli/commands.hpp"
#include "vistrel/engine/cli/matches.hpp"
#include "vistrel/settings/device_tier.hpp"

namespace vistrel::engine::cli {

inline constexpr std::string_view kRootName = "vistrel";
inline constexpr std::string_view kVersion = "0.4.15";
inline constexpr std::string_view kRootAbout = "vistrel: power AI by everything you've seen, said or heard";

struct ParseOptions {
  // Where VISTREL_ENABLE_MDNS, VISTREL_SYNC_*, VISTREL_REMOTE_* come from; empty: the process.
  core::EnvReader env;
  // The machine tier for the engine default; empty: the process-wide once-only detection.
  std::optional<settings::DeviceTier> device_tier;
};

// The process ends with `code` after writing the texts: help and version (0, stdout), usage
// errors and a bare group (2, stderr), a reading failure (1, "Error: " on stderr).
struct Exit {
  int code = 0;
  std::string stdout_text;
  std::string stderr_text;
  friend bool operator==(const Exit&, const Exit&) = default;
};

struct Parsed {
  Cli cli;
  RecordExplicitFlags explicit_flags;
};

using ParseOutcome = std::variant<Exit, Parsed>;

// `argv[0]` names the program in usage lines; the rest are the arguments, unchanged.
ParseOutcome parse_command_line(std::span<const std::string> argv, const ParseOptions& options = {});

// The parse step alone: the typed parse result, or the Exit of a parser outcome.
std::variant<Exit, ArgMatches> parse_matches(std::span<const std::string> argv, const ParseOptions& options = {});

// The build settings that stand in for the vendor's addresses.
std::string_view starter_manifest_url() noexcept;  // https://<web host>/start.json
std::string_view cloud_api_host() noexcept;

}  // namespace vistrel::engine::cli
