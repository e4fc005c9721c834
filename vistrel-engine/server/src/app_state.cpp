#include "vistrel/engine/server/app_state.hpp"

#include "vistrel/engine/server/frame_path_cache.hpp"
#include "vistrel/engine/server/meeting_state.hpp"
#include "vistrel/vault/manager.hpp"

namespace vistrel::engine::server {

AppState::~AppState() {
  // Released in the order of the table (members' own destructors would go the other way).
  db.reset();
  audio_manager.reset();
  data_dir.clear();
  frame_cache.reset();
  frame_source_cache.reset();
  ws_connection_count.reset();
  search_cache.reset();
  pipe_query_permits.reset();
  privacy_filter.reset();
  command_sender.reset();
  sync_state.reset();
  video_quality.clear();
  api_request_counter.reset();
  pipe_manager.reset();
  vision_metrics.reset();
  audio_metrics.reset();
  frame_extraction_permits.reset();
  pipe_permission_registry.reset();
  hot_frame_cache.reset();
  archive_state.reset();
  retention_state.reset();
  vault.reset();
  meeting_state.reset();
  browser_bridge.reset();
  browser_registry.reset();
  owned_browser.reset();
  api_key.reset();
  cloud_token.reset();
  secret_store.reset();
  hd_controller.reset();
}

const std::vector<std::string_view>& app_state_member_names() {
  static const std::vector<std::string_view> names{"db",
                                                   "audio_manager",
                                                   "data_dir",
                                                   "frame_cache",
                                                   "frame_source_cache",
                                                   "ws_connection_count",
                                                   "search_cache",
                                                   "pipe_query_permits",
                                                   "privacy_filter",
                                                   "command_sender",
                                                   "sync_state",
                                                   "video_quality",
                                                   "api_request_counter",
                                                   "pipe_manager",
                                                   "vision_metrics",
                                                   "audio_metrics",
                                                   "frame_extraction_permits",
                                                   "pipe_permission_registry",
                                                   "hot_frame_cache",
                                                   "archive_state",
                                                   "retention_state",
                                                   "vault",
                                                   "meeting_state",
                                                   "browser_bridge",
                                                   "browser_registry",
                                                   "owned_browser",
                                                   "api_key",
                                                   "cloud_token",
                                                   "secret_store",
                                                   "hd_controller",
                                                   "started_at",
                                                   "vision_disabled",
                                                   "audio_disabled",
                                                   "pii_removal_enabled",
                                                   "api_auth_enabled",
                                                   "vault_manager"};
  return names;
}

std::shared_ptr<AppState> make_app_state(const ApiServer& server, std::shared_ptr<runtime::Clock> clock,
                                         std::shared_ptr<std::atomic<std::uint64_t>> api_request_counter,
                                         std::shared_ptr<HotFrameCache> hot_frame_cache,
                                         std::shared_ptr<FrameCache> frame_cache) {
  if (!clock) clock = runtime::real_clock();
  auto st = std::make_shared<AppState>();
  st->db = server.db;
  st->audio_manager = server.audio_manager;
  st->data_dir = server.data_dir;
  st->frame_cache = std::move(frame_cache);
  st->frame_source_cache = std::make_shared<FramePathCache>(FramePathCache::kCapacity, clock);
  st->ws_connection_count = std::make_shared<std::atomic<std::size_t>>(0);
  st->search_cache = std::make_shared<SearchCache>(kSearchCacheEntries, kSearchCacheTtl, clock);
  st->pipe_query_permits = std::make_shared<runtime::Semaphore>(3);
  st->privacy_filter = std::make_shared<PrivacyFilterState>();
  st->command_sender = server.command_sender;
  st->video_quality = server.video_quality;
  st->api_request_counter =
      api_request_counter ? std::move(api_request_counter) : std::make_shared<std::atomic<std::uint64_t>>(0);
  st->pipe_manager = server.pipe_manager;
  st->vision_metrics = server.vision_metrics;
  st->audio_metrics = server.audio_metrics;
  st->frame_extraction_permits = std::make_shared<runtime::Semaphore>(3);
  st->pipe_permission_registry = server.pipe_permission_registry;
  st->hot_frame_cache = std::move(hot_frame_cache);
  st->vault_manager = server.vault_manager;
  st->vault = st->vault_manager ? st->vault_manager->state_holder() : std::make_shared<vault::VaultStateHolder>();
  st->meeting_state = server.meeting_state ? server.meeting_state : std::make_shared<MeetingStateSlot>();
  st->owned_browser = server.owned_browser;
  st->api_key = server.api_key;
  st->cloud_token = server.cloud_token ? server.cloud_token : std::make_shared<TokenCell>();
  st->secret_store = std::make_shared<SecretStoreSlot>(server.secret_store);
  st->hd_controller = server.hd_controller;
  st->started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->system_now());
  st->vision_disabled = server.vision_disabled;
  st->audio_disabled = server.audio_disabled;
  st->pii_removal_enabled = server.pii_removal_enabled;
  st->api_auth_enabled = server.api_auth_enabled;
  return st;
}

}  // namespace vistrel::engine::server
