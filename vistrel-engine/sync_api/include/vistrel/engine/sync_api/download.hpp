#pragma once
// The download side of cloud sync: the background loop that fetches what the user's other
// machines uploaded and imports it, the window fetch it shares with POST /sync/download, the
// desktop settings' manifest-sync switches and the hooks of the three manifest syncs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/sync_api/state.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/sync/manager.hpp"

namespace vistrel::db {
class DatabaseManager;
}
namespace vistrel::pipes {
class PipeManager;
}
namespace vistrel::engine::server {
class SecretStoreSlot;
}
namespace vistrel::engine::sync_provider {
class EngineSyncProvider;
}

namespace vistrel::engine::sync_api {

// True only when <data_dir>/store.bin is a JSON object whose "settings" member is an object
// whose member `key` is the JSON value true. A missing, unreadable, encrypted or malformed
// store, a missing member or any other value: false. Blocking file read.
bool read_sync_switch(const std::filesystem::path& data_dir, std::string_view key);

// What a manifest sync is given.
struct BackgroundSyncContext {
  std::shared_ptr<sync::SyncManager> manager;
  std::filesystem::path data_dir;
  std::string machine_id;
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<pipes::PipeManager> pipe_manager;       // optional
  std::shared_ptr<server::SecretStoreSlot> secret_store;  // optional; may hold none
};
using BackgroundSync = std::function<boost::asio::awaitable<void>(const BackgroundSyncContext&)>;

// The three manifest syncs a download pass runs after its import, each when its switch is on
// ("pipeSyncEnabled", "memoriesSyncEnabled", "connectionsSyncEnabled"). An empty one does nothing.
struct BackgroundSyncs {
  BackgroundSync pipes;
  BackgroundSync memories;
  BackgroundSync connections;
};
// The process's set, read by every loop started afterwards; empty until the manifest syncs
// register theirs.
void register_background_syncs(BackgroundSyncs syncs);
BackgroundSyncs registered_background_syncs();

// The kinds a download asks for: the ones that carry chunks (manifests have their own fetches and
// would crowd the listing).
const std::vector<sync::BlobType>& chunk_blob_types();
inline constexpr std::uint32_t kDownloadPageLimit = 100;
inline constexpr std::size_t kMaxPagesPerPass = 20;

// A window [start, end] of the listing, newest first, paged: while a page comes back full the next
// one ends at that page's oldest time_end (inclusive), listed ids skipped.
struct WindowFetch {
  std::vector<sync::DecryptedBlob> blobs;
  std::vector<sync::DownloadFailure> failures;
  std::size_t listed = 0;  // blobs plus failures
  // False when the page limit ended the paging while pages still came back full: the blobs
  // older than `oldest_end` are still to be fetched.
  bool exhausted = true;
  std::string oldest_end;
};
// Errors: the first failing page's (nothing of the window is kept then).
boost::asio::awaitable<std::expected<WindowFetch, sync::SyncError>> fetch_window(
    const sync::SyncManager& manager, std::string start, std::string end, std::size_t max_pages = kMaxPagesPerPass);

struct DownloadLoopInputs {
  DownloadLoopInputs() = default;              // not an aggregate: moved into a coroutine frame
  std::optional<std::uint64_t> interval_secs;  // none: 300
  std::string machine_id;
  std::filesystem::path data_dir;
  std::shared_ptr<TextCell> last_download_at;
  std::shared_ptr<sync::SyncManager> manager;
  std::shared_ptr<sync_provider::EngineSyncProvider> provider;
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<pipes::PipeManager> pipe_manager;
  std::shared_ptr<server::SecretStoreSlot> secret_store;
  runtime::CancellationToken stop;   // POST /sync/lock
  std::shared_ptr<PauseGate> pause;  // optional: the vault's
  BackgroundSyncs background = registered_background_syncs();
  DownloadLoopTiming timing;
};

// The pause after `failures` consecutive failed downloads: the period up to two, then doubled per
// further failure (at most 3 doublings), never above the ceiling.
std::chrono::seconds download_backoff(std::chrono::seconds period, std::uint32_t failures,
                                      std::chrono::seconds ceiling = std::chrono::seconds(1800));

// Runs passes until `stop` fires; it is looked at at every wait ("sync download: loop stopped").
// Each pass fetches the window since the last successful one (24 hours back at first), imports
// the chunks of other machines and moves last_download_at to the pass start, or only to the
// oldest failed blob's time_start while failed blobs wait to be tried again; a blob that fails
// three passes is given up. A window too big for one pass goes on at once in the next.
boost::asio::awaitable<void> sync_download_loop(DownloadLoopInputs in);

}  // namespace vistrel::engine::sync_api
