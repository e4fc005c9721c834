#pragma once
// The bookkeeping files of the pipes folder: ".tombstones.json" (deleted pipes) and
// ".local-overrides.json" (enable states set on this machine), the content hash they and store
// installs record, and the atomic writer of pipe.md. Log target vistrel_core::pipes.
//
// A missing file reads as empty, silently; a corrupt one as empty with a warning, and the next
// write first moves it aside to "<file>.corrupt-<UTC time>" so nothing is destroyed unseen.
// Every read-modify-write runs under core::update_file_locked (one updater per file, across
// processes too), so concurrent marks from the scheduler, sync, the routes and the command line
// all survive.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/pipes/registry_error.hpp"

namespace vistrel::pipes {

inline constexpr std::string_view kTombstonesFile = ".tombstones.json";
inline constexpr std::string_view kLocalOverridesFile = ".local-overrides.json";

struct TombstoneEntry {
  std::string deleted_at;                   // RFC 3339 UTC, "+00:00"
  std::optional<std::string> content_hash;  // pipe_content_hash of the whole pipe.md
  friend bool operator==(const TombstoneEntry&, const TombstoneEntry&) = default;
};
using TombstoneMap = std::map<std::string, TombstoneEntry>;
using LocalOverrides = std::map<std::string, bool>;

// 64-bit FNV-1a over the bytes, as 16 lowercase hex digits.
std::string pipe_content_hash(std::string_view text);

// The file texts (pretty, two-space indent, no final line break) and their strict readers
// (an object of entries; a duplicate, a missing deleted_at or a wrong type is an error).
std::string serialize_tombstones(const TombstoneMap& map);
std::expected<TombstoneMap, std::string> parse_tombstones(std::string_view text);
std::string serialize_local_overrides(const LocalOverrides& map);
std::expected<LocalOverrides, std::string> parse_local_overrides(std::string_view text);

// Never fail.
TombstoneMap read_tombstones(const std::filesystem::path& pipes_dir);
LocalOverrides read_local_overrides(const std::filesystem::path& pipes_dir);

// One locked cycle: `change` edits the current map and says whether to write it.
boost::asio::awaitable<PipeRegistryResult<void>> update_tombstones(std::filesystem::path pipes_dir,
                                                                   std::function<bool(TombstoneMap&)> change);
boost::asio::awaitable<PipeRegistryResult<void>> update_local_overrides(std::filesystem::path pipes_dir,
                                                                        std::function<bool(LocalOverrides&)> change);

// The whole map replaces the file.
boost::asio::awaitable<PipeRegistryResult<void>> write_tombstones(std::filesystem::path pipes_dir, TombstoneMap map);
boost::asio::awaitable<PipeRegistryResult<void>> write_local_overrides(std::filesystem::path pipes_dir,
                                                                       LocalOverrides map);
// Writes only when the name has an entry.
boost::asio::awaitable<PipeRegistryResult<void>> remove_tombstone(std::filesystem::path pipes_dir, std::string name);
boost::asio::awaitable<PipeRegistryResult<void>> save_local_override(std::filesystem::path pipes_dir, std::string name,
                                                                     bool enabled);

// core::write_file_atomic (temp file, fsync, rename, fsync of the folder) with the pipe
// operations' messages: "cannot determine parent dir of {}", "too many temporary files exist",
// "failed to persist temporary file: {}". The target is untouched on failure.
PipeRegistryResult<void> write_pipe_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// "<file>.corrupt-<UTC time>": where a corrupt bookkeeping file goes at the next write.
std::filesystem::path corrupt_aside_path(const std::filesystem::path& file);

}  // namespace vistrel::pipes
