#pragma once
// The server-setup record the entry hands to the router builder (`ApiServer`) and the one shared
// state record of the HTTP server (`AppState`).
//
// Members that belong to other components are shared handles to their types, declared here
// only; each stays empty until its component fills it. Members built here: the counters, the two
// 3-permit semaphores, the privacy-filter record and the search cache.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vistrel/core/expiring_cache.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/vault/vault_state.hpp"

namespace vistrel::vault {
class VaultManager;
}

// Other components' types, held by handle only.
namespace vistrel::db {
class DatabaseManager;
}
namespace vistrel::audio {
class AudioManager;
class AudioMetrics;
}  // namespace vistrel::audio
namespace vistrel::secrets {
class SecretStore;
}
namespace vistrel::pipes {
class PipeManager;
}
namespace vistrel::redact {
class PrivacyFilterClient;
}
namespace vistrel::screen {
class VisionPipelineMetrics;  // vistrel/screen/metrics.hpp
}
namespace vistrel::engine {
using screen::VisionPipelineMetrics;
class PipeTokenRegistry;  // the pipe-permission registry
class HotFrameCache;
class HighFpsController;  // the HD-capture controller slot
class FrameCache;         // the video frame cache (media)
class FramePathCache;     // frame id -> where its image lies (frame serving)
class PowerManager;
class PowerControl;      // what the power routes use of the power manager
class MeetingStateSlot;  // the read-write-locked optional meeting state
class SyncStateSlot;
class SyncService;
class ArchiveStateSlot;
class RetentionStateSlot;
class ConnectionMap;  // the start-up's sharded connection map
class BrowserBridge;
class BrowserRegistry;
class OwnedBrowser;
}  // namespace vistrel::engine
namespace vistrel::engine::api {
struct SearchResponse;
}

namespace vistrel::engine::server {

// An atomically replaceable optional text (the cloud token cell). Readers see either the old or
// the new value, never a torn one.
class TokenCell {
 public:
  TokenCell() = default;
  explicit TokenCell(std::optional<std::string> value) { store(std::move(value)); }
  std::optional<std::string> load() const {
    auto p = value_.load();
    return p ? *p : std::optional<std::string>{};
  }
  void store(std::optional<std::string> value) {
    value_.store(std::make_shared<const std::optional<std::string>>(std::move(value)));
  }

 private:
  std::atomic<std::shared_ptr<const std::optional<std::string>>> value_;
};

// The secret store, empty until it can be opened: a locked start opens it only at the unlock,
// while requests are being served. Readers take a snapshot and keep it for their work.
class SecretStoreSlot {
 public:
  SecretStoreSlot() = default;
  explicit SecretStoreSlot(std::shared_ptr<secrets::SecretStore> store) : store_(std::move(store)) {}
  std::shared_ptr<secrets::SecretStore> load() const {
    std::lock_guard lk(mu_);
    return store_;
  }
  void store(std::shared_ptr<secrets::SecretStore> store) {
    std::lock_guard lk(mu_);
    store_.swap(store);  // the old one is released outside the lock
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<secrets::SecretStore> store_;
};

// A command for the engine, sent from the API side (the receiver is the entry's choice).
struct EngineCommand {
  std::string name;
  std::string payload;
};
class EngineCommandSender;  // the sending end of the command channel, supplied by the entry

// The privacy filter applied to search results.
struct PrivacyFilterState {
  bool enabled() const {
    std::shared_lock lk(mutex);
    return enabled_flag;
  }
  void set_enabled(bool on) {
    std::unique_lock lk(mutex);
    enabled_flag = on;
  }
  mutable std::shared_mutex mutex;
  bool enabled_flag = false;
  std::shared_ptr<redact::PrivacyFilterClient> client;  // absent
};

// The bounded expiring cache now lives in the core, so the redaction library can use it too.
template <class V>
using ExpiringCache = core::ExpiringCache<V>;

using SearchCache = ExpiringCache<std::shared_ptr<const api::SearchResponse>>;
inline constexpr std::size_t kSearchCacheEntries = 1000;
inline constexpr std::chrono::seconds kSearchCacheTtl{60};
inline constexpr std::size_t kMaxWsConnections = 100;

// An API key kept only in the sealed secret store of a vault that was locked at start-up: until
// the unlock reads it, loopback peers may call GET /vault/status and POST /vault/unlock without a
// credential; afterwards the key read from the store is accepted too.
class SealedApiKey {
 public:
  bool waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  std::optional<std::string> key() const {
    std::lock_guard lk(mu_);
    return key_;
  }
  // The key read after the unlock (none: it could not be read); ends the waiting.
  void resolve(std::optional<std::string> key) {
    std::lock_guard lk(mu_);
    key_ = std::move(key);
    waiting_ = false;
  }

 private:
  mutable std::mutex mu_;
  bool waiting_ = true;
  std::optional<std::string> key_;
};

// What the entry hands to the router builder.
struct ApiServer {
  std::string data_dir;
  std::string video_quality;
  std::optional<std::string> api_key;
  SocketAddress listen_address{"127.0.0.1", 3030};  // used by the entry only
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<audio::AudioManager> audio_manager;
  std::shared_ptr<VisionPipelineMetrics> vision_metrics;
  std::shared_ptr<audio::AudioMetrics> audio_metrics;
  std::shared_ptr<PipeTokenRegistry> pipe_permission_registry;
  std::shared_ptr<TokenCell> cloud_token = std::make_shared<TokenCell>();  // the "API key cell"
  std::shared_ptr<EngineCommandSender> command_sender;                     // optional
  std::shared_ptr<pipes::PipeManager> pipe_manager;                        // optional
  std::shared_ptr<HotFrameCache> hot_frame_cache;                          // optional
  std::shared_ptr<PowerControl> power_manager;                             // optional
  std::shared_ptr<MeetingStateSlot> meeting_state;                         // optional (the server state slot)
  std::shared_ptr<OwnedBrowser> owned_browser;                             // optional
  std::shared_ptr<secrets::SecretStore> secret_store;                      // optional
  std::shared_ptr<HighFpsController> hd_controller;                        // optional
  bool vision_disabled = false;
  bool audio_disabled = false;
  bool pii_removal_enabled = false;
  bool api_auth_enabled = false;
  bool timeline_disabled = false;
  bool listen_on_lan = false;
  // The start-up record's further fields.
  std::string database_path;                      // "<data folder>/db.sqlite"
  std::shared_ptr<ConnectionMap> connection_map;  // created empty by the start-up
  std::shared_ptr<SyncService> sync_service;      // optional
  bool network_exposed = false;                   // the listen address is not loopback
  // The vault of the data folder (optional: without one the vault routes answer 503).
  std::shared_ptr<vault::VaultManager> vault_manager;
  std::shared_ptr<SealedApiKey> sealed_api_key;  // a locked start's key in the sealed store
};

// The shared server state. Never copied: holders share one handle. Members in the order of the
// server-state table; the destructor releases them in that order.
struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  std::shared_ptr<db::DatabaseManager> db;                          // 1
  std::shared_ptr<audio::AudioManager> audio_manager;               // 2
  std::string data_dir;                                             // 3
  std::shared_ptr<FrameCache> frame_cache;                          // 4 absent when creation failed
  std::shared_ptr<FramePathCache> frame_source_cache;               // 5 capacity 1000 (frame serving)
  std::shared_ptr<std::atomic<std::size_t>> ws_connection_count;    // 6 limit 100
  std::shared_ptr<SearchCache> search_cache;                        // 7 1000 entries, 60 s
  std::shared_ptr<runtime::Semaphore> pipe_query_permits;           // 8 3 permits
  std::shared_ptr<PrivacyFilterState> privacy_filter;               // 9
  std::shared_ptr<EngineCommandSender> command_sender;              // 10 optional
  std::shared_ptr<SyncStateSlot> sync_state;                        // 11
  std::string video_quality;                                        // 12
  std::shared_ptr<std::atomic<std::uint64_t>> api_request_counter;  // 13
  std::shared_ptr<pipes::PipeManager> pipe_manager;                 // 14 optional
  std::shared_ptr<VisionPipelineMetrics> vision_metrics;            // 15
  std::shared_ptr<audio::AudioMetrics> audio_metrics;               // 16
  std::shared_ptr<runtime::Semaphore> frame_extraction_permits;     // 17 3 permits
  std::shared_ptr<PipeTokenRegistry> pipe_permission_registry;      // 18
  std::shared_ptr<HotFrameCache> hot_frame_cache;                   // 19
  std::shared_ptr<ArchiveStateSlot> archive_state;                  // 20
  std::shared_ptr<RetentionStateSlot> retention_state;              // 21
  std::shared_ptr<vault::VaultStateHolder> vault;                   // 22 starts "none"
  std::shared_ptr<MeetingStateSlot> meeting_state;                  // 23
  std::shared_ptr<BrowserBridge> browser_bridge;                    // 24
  std::shared_ptr<BrowserRegistry> browser_registry;                // 25
  std::shared_ptr<OwnedBrowser> owned_browser;                      // 26
  std::optional<std::string> api_key;                               // 27
  std::shared_ptr<TokenCell> cloud_token;                           // 28
  std::shared_ptr<SecretStoreSlot> secret_store;                    // 29 never null; may hold none
  std::shared_ptr<HighFpsController> hd_controller;                 // 30 optional
  std::chrono::sys_time<std::chrono::nanoseconds> started_at{};     // 31 UTC
  bool vision_disabled = false;                                     // 32
  bool audio_disabled = false;                                      // 33
  bool pii_removal_enabled = false;                                 // 34
  bool api_auth_enabled = false;                                    // 35
  // 36 the owner of `vault` (its holder); optional
  std::shared_ptr<vault::VaultManager> vault_manager;
};

// The member names of AppState, in order (for listings and tests).
const std::vector<std::string_view>& app_state_member_names();

// The objects only the HTTP API uses, created empty (builder step 6), then AppState from `server`
// and them (step 7). `clock` drives the search cache.
std::shared_ptr<AppState> make_app_state(const ApiServer& server, std::shared_ptr<runtime::Clock> clock,
                                         std::shared_ptr<std::atomic<std::uint64_t>> api_request_counter,
                                         std::shared_ptr<HotFrameCache> hot_frame_cache,
                                         std::shared_ptr<FrameCache> frame_cache);

}  // namespace vistrel::engine::server
