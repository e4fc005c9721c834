#pragma once
// The user's memories written into the instruction files of outside coding agents (a marked
// block the system owns, the rest of the file is the user's), and the folder-size routine of
// the data-folder listing.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vistrel::core::memory_export {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxExportedMemories = 200;
inline constexpr std::string_view kEndMarker = "<!-- vistrel-memories:end -->";
// "<!-- vistrel-memories:start v1 -->"
std::string start_marker();

struct MemoryExportItem {
  std::string content;
  std::string source;
  std::vector<std::string> tags;
  std::string updated_at;
  double importance = 0;
};

struct ExternalMemoryDestination {
  std::string id;
  std::string display_name;
  std::string agent_file;
  std::optional<std::string> memory_file;
};

// "claude-code" (CLAUDE.md with the sidecar vistrel-memories.md), then "codex" (AGENTS.md).
const std::array<ExternalMemoryDestination, 2>& external_destinations();

// The agents' home folders from their connection settings ("home_path"; for Codex also
// CODEX_HOME), "~" and "~/" expanded. The result must be absolute and free of "..".
// Errors: "home dir not found", "home path must be absolute: {path}",
// "home_path must be an absolute path without ..".
std::expected<fs::path, std::string> resolve_claude_code_home(const nlohmann::ordered_json& settings);
std::expected<fs::path, std::string> resolve_codex_home(const nlohmann::ordered_json& settings);
// Makes a missing home folder and its missing parents with mode 0700 (an existing folder is left
// as it is). Error: "cannot create {folder}: {system error}".
std::expected<void, std::string> ensure_home_dir(const fs::path& home);

// The memory list (at most 200, by importance then newest) under its header.
std::string render_memories_file(std::span<const MemoryExportItem> items, const ExternalMemoryDestination& dest);
// What goes between the markers: a pointer to the sidecar, or the list itself.
std::string agent_block_text(std::span<const MemoryExportItem> items, const ExternalMemoryDestination& dest);

struct FileError {
  enum class Op { read, write } op = Op::write;
  std::error_code code;
  std::string to_string() const { return code.message(); }
};

// Writes `text` through "<name>.vistrel-tmp" and a rename unless the file already holds it;
// true when it changed. A file that exists but cannot be read (or is not UTF-8) is an error and
// is left alone.
std::expected<bool, FileError> write_file_if_changed(const fs::path& path, std::string_view text);
// Replaces (or appends) the marked block; the user's text around it stays byte for byte. A
// start marker without an end marker: only the marker's line is replaced.
std::expected<bool, FileError> upsert_memories_block(const fs::path& path, std::string_view content);

struct ExternalSyncOutcome {
  enum class Kind { wrote, unchanged } outcome = Kind::unchanged;
  std::uint64_t memories = 0;
  fs::path path;
};
// Errors: the resolver's, "read {path}: {error}" or "write {path}: {error}".
std::expected<ExternalSyncOutcome, std::string> sync_external_destination(const ExternalMemoryDestination& dest,
                                                                          std::span<const MemoryExportItem> items,
                                                                          const nlohmann::ordered_json& settings);

// The summed sizes below `folder` (links counted as themselves, never followed; a sub-folder
// that cannot be read counts 0). Errors: the folder cannot be listed, an entry's status fails.
std::expected<std::uint64_t, std::error_code> dir_size(const fs::path& folder);

}  // namespace vistrel::core::memory_export
