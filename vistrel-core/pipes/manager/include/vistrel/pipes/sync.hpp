#pragma once
// The pipes part of cloud sync: the manifest of this machine's pipes, its merge with the
// manifest of the other devices, and applying the merge to the pipes folder. Transport,
// encryption and the JSON form belong to the sync components. Log target vistrel_core::pipes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vistrel::pipes {

struct SyncedPipe {
  std::string raw_content;       // the whole pipe.md
  std::string last_modified;     // RFC 3339
  std::string last_modified_by;  // device name
  friend bool operator==(const SyncedPipe&, const SyncedPipe&) = default;
};

struct PipeSyncManifest {
  std::int64_t schema_version = 1;
  std::string last_updated_by;
  std::string last_updated_at;  // RFC 3339 UTC
  std::map<std::string, SyncedPipe> pipes;
  std::map<std::string, std::string> tombstones;  // name -> deletion time, RFC 3339
  friend bool operator==(const PipeSyncManifest&, const PipeSyncManifest&) = default;
};

enum class PipeSyncActionKind { imported, deleted, skipped, updated };
struct PipeSyncAction {
  PipeSyncActionKind kind = PipeSyncActionKind::skipped;
  std::string name;
  friend bool operator==(const PipeSyncAction&, const PipeSyncAction&) = default;
};
// "imported: {}", "deleted: {}", "skipped: {}", "updated: {}".
std::string pipe_sync_action_text(const PipeSyncAction& action);

using SyncClock = std::chrono::system_clock;

// Schema 1, the device, now, no entries.
PipeSyncManifest new_pipe_sync_manifest(std::string device, SyncClock::time_point now = SyncClock::now());

// Every parsable pipe.md of the folder, and the tombstones of pipes no longer there. Never
// fails: what cannot be read is logged and left out. Blocking.
PipeSyncManifest collect_local_pipes_for_sync(const std::filesystem::path& pipes_dir, std::string device);

// Newer wins; ties keep the pipe (a change at the instant of a deletion survives, equal times
// keep the local entry). Tombstones of 30 days and more are dropped. Pure.
std::pair<PipeSyncManifest, std::vector<PipeSyncAction>> merge_pipe_sync_manifest(
    const PipeSyncManifest& local, const PipeSyncManifest& remote, std::string device,
    SyncClock::time_point now = SyncClock::now());

// Performs the actions in order; imported pipes arrive disabled, updated ones keep this
// machine's enabled state, a local pipe.md that does not parse is never overwritten. The
// error texts, empty when all went well.
boost::asio::awaitable<std::vector<std::string>> apply_synced_pipes(PipeSyncManifest merged,
                                                                    std::vector<PipeSyncAction> actions,
                                                                    std::filesystem::path pipes_dir);

// The text with `enabled` set, or the text unchanged when it does not parse.
std::string set_synced_enabled(std::string_view text, bool enabled);

}  // namespace vistrel::pipes
