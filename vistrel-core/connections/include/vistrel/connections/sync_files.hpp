#pragma once
// The two small bookkeeping files of connection sync in the data folder:
//   ".connection_sync_tombstones.json"  connection key -> RFC 3339 time of its deletion here
//   ".oauth_gen_highwater.json"         connection key -> highest OAuth refresh generation seen
// Every change is a read-modify-replace under update_file_locked (one updater at a time, in this
// process and across processes) through the atomic writer, so no change is lost to a race and a
// reader never sees a torn file. A missing or damaged file reads as an empty map. Nobody writes
// these files another way.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vistrel::connections {

inline constexpr const char* kTombstonesFile = ".connection_sync_tombstones.json";
inline constexpr const char* kGenHighwaterFile = ".oauth_gen_highwater.json";

using TombstoneMap = std::map<std::string, std::string>;
using GenHighwaterMap = std::map<std::string, std::uint64_t>;

// Missing or unreadable file: empty. Content that is not an object of texts: the error log
// "connection sync: tombstones file corrupt {path}: {error}" and empty.
TombstoneMap load_connection_tombstones(const std::filesystem::path& data_dir);

// Replaces the file with `map` (two-space indented JSON, mode 0600). The error text is
// "serialize: {e}", "write tmp {path}: {e}", "rename {path}: {e}" or "lock {path}: {e}".
boost::asio::awaitable<std::expected<void, std::string>> save_connection_tombstones(std::filesystem::path data_dir,
                                                                                    TombstoneMap map);

// Sets `key` to now (replacing an older time). Failures are logged, not returned.
boost::asio::awaitable<void> connection_tombstone_add(std::filesystem::path data_dir, std::string key);
// Removes `key` when present; writes nothing when it is absent. Failures are logged.
boost::asio::awaitable<void> connection_tombstone_clear(std::filesystem::path data_dir, std::string key);
// Removes the keys a connections pull deleted locally (the keys of its DeleteLocal actions);
// writes only when at least one was present. Failures are logged.
boost::asio::awaitable<void> clear_applied_tombstones(std::filesystem::path data_dir,
                                                      std::vector<std::string> delete_local_keys);

// Missing, unreadable or unparsable file: empty, without a log line.
GenHighwaterMap load_oauth_gen_highwater(const std::filesystem::path& data_dir);
// The key's recorded generation, 0 when none. Never fails.
std::uint64_t oauth_gen_highwater_get(const std::filesystem::path& data_dir, const std::string& key);
// Records `gen` when it is above the recorded value (0 and lower values change nothing, and a
// missing file stays missing). Failures are logged, not returned.
boost::asio::awaitable<void> oauth_gen_highwater_update(std::filesystem::path data_dir, std::string key,
                                                        std::uint64_t gen);

}  // namespace vistrel::connections
