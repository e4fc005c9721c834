#pragma once
// The engine's route tables, one source shared by the router builder and its tests. Each row
// names its handler key: the operation id of a documented route, else the handler's name.
// Components register their handlers under these keys (HandlerRegistry); a key without a
// handler answers 501 {"error":"not implemented yet","handler":"<key>"}.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::server {

struct RouteRow {
  Method method;
  std::string_view path;  // ":name" parameters
  std::string_view key;
  std::optional<std::size_t> body_limit = std::nullopt;  // none: 2,097,152
};

inline constexpr std::size_t kTranscriptionBodyLimit = 262'144'000;
inline constexpr std::size_t kChatCompletionsBodyLimit = 52'428'800;

// The 86 documented routes, in registration order (also the order of the document's paths).
inline constexpr std::array<RouteRow, 86> kDocumentedRoutes{{
    {Method::get, "/search", "vistrel_engine::routes::search::search"},
    {Method::get, "/audio/list", "vistrel_engine::routes::audio::api_list_audio_devices"},
    {Method::get, "/vision/list", "vistrel_engine::routes::health::api_list_monitors"},
    {Method::post, "/tags/vision/batch", "vistrel_engine::routes::content::get_tags_batch"},
    {Method::post, "/tags/:content_type/:id", "vistrel_engine::routes::content::add_tags"},
    {Method::delete_, "/tags/:content_type/:id", "vistrel_engine::routes::content::remove_tags"},
    {Method::get, "/frames/:frame_id", "vistrel_engine::routes::frames::get_frame_data"},
    {Method::get, "/frames/:frame_id/text", "vistrel_engine::routes::frames::get_frame_text_data"},
    {Method::get, "/frames/:frame_id/ocr", "vistrel_engine::routes::frames::get_frame_text_data"},
    {Method::post, "/frames/:frame_id/text", "vistrel_engine::routes::frames::run_frame_ocr"},
    {Method::post, "/frames/:frame_id/ocr", "vistrel_engine::routes::frames::run_frame_ocr"},
    {Method::get, "/frames/:frame_id/context", "vistrel_engine::routes::frames::get_frame_context"},
    {Method::get, "/frames/:frame_id/metadata", "vistrel_engine::routes::frames::get_frame_metadata"},
    {Method::get, "/frames/next-valid", "vistrel_engine::routes::frames::get_next_valid_frame"},
    {Method::get, "/health", "vistrel_engine::routes::health::health_check"},
    {Method::post, "/raw_sql", "vistrel_engine::routes::content::execute_raw_sql"},
    {Method::post, "/add", "vistrel_engine::routes::content::add_to_database"},
    {Method::get, "/speakers/unnamed", "vistrel_engine::routes::speakers::get_unnamed_speakers_handler"},
    {Method::post, "/speakers/update", "vistrel_engine::routes::speakers::update_speaker_handler"},
    {Method::get, "/speakers/search", "vistrel_engine::routes::speakers::search_speakers_handler"},
    {Method::post, "/speakers/delete", "vistrel_engine::routes::speakers::delete_speaker_handler"},
    {Method::post, "/speakers/hallucination", "vistrel_engine::routes::speakers::mark_as_hallucination_handler"},
    {Method::post, "/speakers/merge", "vistrel_engine::routes::speakers::merge_speakers_handler"},
    {Method::get, "/speakers/similar", "vistrel_engine::routes::speakers::get_similar_speakers_handler"},
    {Method::post, "/speakers/reassign", "vistrel_engine::routes::speakers::reassign_speaker_handler"},
    {Method::post, "/speakers/undo-reassign", "vistrel_engine::routes::speakers::undo_speaker_reassign_handler"},
    {Method::get, "/meetings", "vistrel_engine::routes::meetings::list_meetings_handler"},
    {Method::get, "/meetings/status", "vistrel_engine::routes::meetings::meeting_status_handler"},
    {Method::post, "/meetings/merge", "vistrel_engine::routes::meetings::merge_meetings_handler"},
    {Method::post, "/export", "vistrel_engine::routes::meetings::export_handler"},
    {Method::post, "/meetings/bulk-delete", "vistrel_engine::routes::meetings::bulk_delete_meetings_handler"},
    {Method::post, "/meetings/start", "vistrel_engine::routes::meetings::start_meeting_handler"},
    {Method::post, "/meetings/stop", "vistrel_engine::routes::meetings::stop_meeting_handler"},
    {Method::get, "/meetings/:id/transcript", "vistrel_engine::routes::meetings::get_meeting_transcript_handler"},
    {Method::get, "/meetings/:id", "vistrel_engine::routes::meetings::get_meeting_handler"},
    {Method::delete_, "/meetings/:id", "vistrel_engine::routes::meetings::delete_meeting_handler"},
    {Method::put, "/meetings/:id", "vistrel_engine::routes::meetings::update_meeting_handler"},
    {Method::post, "/meetings/:id/retranscribe", "vistrel_engine::routes::retranscribe::retranscribe_meeting_handler"},
    {Method::post, "/meetings/:id/split", "vistrel_engine::routes::meetings::split_meeting_handler"},
    {Method::post, "/memories", "vistrel_engine::routes::memories::create_memory_handler"},
    {Method::get, "/memories", "vistrel_engine::routes::memories::list_memories_handler"},
    {Method::get, "/memories/tags", "vistrel_engine::routes::memories::list_memory_tags_handler"},
    {Method::post, "/memories/sync-external", "vistrel_engine::routes::memories::sync_external_memories_handler"},
    {Method::get, "/memories/:id", "vistrel_engine::routes::memories::get_memory_handler"},
    {Method::put, "/memories/:id", "vistrel_engine::routes::memories::update_memory_handler"},
    {Method::delete_, "/memories/:id", "vistrel_engine::routes::memories::delete_memory_handler"},
    {Method::post, "/experimental/frames/merge", "vistrel_engine::routes::content::merge_frames_handler"},
    {Method::get, "/experimental/validate/media", "vistrel_engine::routes::content::validate_media_handler"},
    {Method::post, "/audio/start", "vistrel_engine::routes::audio::start_audio"},
    {Method::post, "/audio/stop", "vistrel_engine::routes::audio::stop_audio"},
    {Method::get, "/search/keyword", "vistrel_engine::routes::search::keyword_search_handler"},
    {Method::post, "/audio/device/start", "vistrel_engine::routes::audio::start_audio_device"},
    {Method::post, "/audio/device/stop", "vistrel_engine::routes::audio::stop_audio_device"},
    {Method::get, "/audio/device/status", "vistrel_engine::routes::audio::audio_device_status"},
    {Method::get, "/elements", "vistrel_engine::routes::elements::search_elements"},
    {Method::get, "/frames/:frame_id/elements", "vistrel_engine::routes::elements::get_frame_elements"},
    {Method::get, "/activity-summary", "vistrel_engine::routes::activity_summary::get_activity_summary"},
    {Method::get, "/vault/status", "vistrel_engine::routes::vault::vault_status"},
    {Method::post, "/vault/lock", "vistrel_engine::routes::vault::vault_lock"},
    {Method::post, "/vault/unlock", "vistrel_engine::routes::vault::vault_unlock"},
    {Method::post, "/vault/setup", "vistrel_engine::routes::vault::vault_setup"},
    {Method::post, "/sync/init", "vistrel_engine::sync_api::sync_init"},
    {Method::get, "/sync/status", "vistrel_engine::sync_api::sync_status"},
    {Method::post, "/sync/trigger", "vistrel_engine::sync_api::sync_trigger"},
    {Method::post, "/sync/lock", "vistrel_engine::sync_api::sync_lock"},
    {Method::post, "/sync/download", "vistrel_engine::sync_api::sync_download"},
    {Method::post, "/sync/pipes/push", "vistrel_engine::sync_api::sync_pipes_push"},
    {Method::post, "/sync/pipes/pull", "vistrel_engine::sync_api::sync_pipes_pull"},
    {Method::post, "/sync/connections/push", "vistrel_engine::sync_api::sync_connections_push"},
    {Method::post, "/sync/connections/pull", "vistrel_engine::sync_api::sync_connections_pull"},
    {Method::post, "/sync/memories/push", "vistrel_engine::sync_api::sync_memories_push"},
    {Method::post, "/sync/memories/pull", "vistrel_engine::sync_api::sync_memories_pull"},
    {Method::post, "/archive/init", "vistrel_engine::archive::archive_init"},
    {Method::post, "/archive/configure", "vistrel_engine::archive::archive_configure"},
    {Method::get, "/archive/status", "vistrel_engine::archive::archive_status"},
    {Method::post, "/archive/run", "vistrel_engine::archive::archive_run"},
    {Method::post, "/retention/configure", "vistrel_engine::retention::retention_configure"},
    {Method::get, "/retention/status", "vistrel_engine::retention::retention_status"},
    {Method::post, "/retention/run", "vistrel_engine::retention::retention_run"},
    {Method::post, "/data/delete-range", "vistrel_engine::routes::data::delete_time_range_handler"},
    {Method::post, "/data/evict-media", "vistrel_engine::routes::data::evict_media_handler"},
    {Method::get, "/data/storage-preview", "vistrel_engine::routes::data::storage_preview_handler"},
    {Method::post, "/data/delete-device", "vistrel_engine::routes::data::delete_device_data_handler"},
    {Method::get, "/data/device-storage", "vistrel_engine::routes::data::device_storage_handler"},
    {Method::post, "/data/checkpoint", "vistrel_engine::routes::data::checkpoint_handler"},
    // A GET that writes a backup file could be triggered cross-site: the backup is a POST.
    {Method::post, "/data/backup", "vistrel_engine::routes::data::backup_handler"},
}};

// The 13 further routes of the main router (not in the API document).
inline constexpr std::array<RouteRow, 13> kFurtherRoutes{{
    {Method::get, "/vision/status", "vision_status_handler"},
    {Method::get, "/vision/metrics", "vision_metrics_handler"},
    {Method::get, "/audio/metrics", "audio_metrics_handler"},
    {Method::get, "/capture/hd", "hd_status_handler"},
    {Method::post, "/capture/hd/start", "hd_start_handler"},
    {Method::post, "/capture/hd/stop", "hd_stop_handler"},
    {Method::post, "/capture/hd/extend", "hd_extend_handler"},
    {Method::post, "/capture/hd/settings", "hd_settings_handler"},
    {Method::get, "/audio/reconciliation/backlog", "reconciliation_backlog_handler"},
    {Method::delete_, "/audio/reconciliation/backlog/:audio_chunk_id", "delete_backlog_chunk_handler"},
    {Method::post, "/audio/retranscribe", "retranscribe_handler"},
    {Method::post, "/v1/audio/transcriptions", "audio_transcriptions_handler", kTranscriptionBodyLimit},
    {Method::post, "/v1/chat/completions", "chat_completions_proxy_handler", kChatCompletionsBodyLimit},
}};

// The 23 routes of the pipes router, paths under "/pipes".
inline constexpr std::array<RouteRow, 23> kPipesRoutes{{
    {Method::get, "/", "list_pipes_handler"},
    {Method::post, "/install", "install_pipe_handler"},
    {Method::get, "/favorites", "list_favorite_pipes_handler"},
    {Method::get, "/:id", "get_pipe_handler"},
    {Method::delete_, "/:id", "delete_pipe_handler"},
    {Method::post, "/:id/enable", "enable_pipe_handler"},
    {Method::post, "/:id/favorite", "favorite_pipe_handler"},
    {Method::post, "/:id/run", "run_pipe_handler"},
    {Method::get, "/:id/logs", "pipe_logs_handler"},
    {Method::post, "/:id/config", "update_pipe_config_handler"},
    {Method::post, "/:id/stop", "stop_pipe_handler"},
    {Method::get, "/:id/executions", "list_pipe_executions_handler"},
    {Method::delete_, "/:id/history", "clear_pipe_history_handler"},
    {Method::get, "/:id/session/:exec_id", "get_pipe_session_handler"},
    {Method::get, "/store", "store_search_handler"},
    {Method::post, "/store/publish", "store_publish_handler"},
    {Method::post, "/store/install", "store_install_handler"},
    {Method::post, "/store/update", "store_update_handler"},
    {Method::get, "/store/check-updates", "store_check_updates_handler"},
    {Method::post, "/store/auto-update", "store_auto_update_handler"},
    {Method::get, "/store/:slug", "store_get_pipe_handler"},
    {Method::delete_, "/store/:slug", "store_unpublish_handler"},
    {Method::post, "/store/:slug/review", "store_review_handler"},
}};

// The 12 routes of the MCP-server router, paths under "/mcp-servers".
inline constexpr std::array<RouteRow, 12> kMcpServerRoutes{{
    {Method::get, "/", "list_mcp_servers_handler"},
    {Method::post, "/test", "test_mcp_server_config_handler"},
    {Method::post, "/:id/test", "test_mcp_server_handler"},
    {Method::get, "/:id/tools", "list_mcp_server_tools_handler"},
    {Method::post, "/:id/call", "call_mcp_server_tool_handler"},
    {Method::get, "/:id/oauth/status", "mcp_oauth_status_handler"},
    {Method::post, "/:id/oauth/start", "mcp_oauth_start_handler"},
    {Method::get, "/:id/oauth/callback", "mcp_oauth_callback_handler"},
    {Method::post, "/:id/oauth/disconnect", "mcp_oauth_disconnect_handler"},
    {Method::get, "/:id", "get_mcp_server_handler"},
    {Method::put, "/:id", "upsert_mcp_server_handler"},
    {Method::delete_, "/:id", "delete_mcp_server_handler"},
}};

// The 2 routes of the power router, paths under "/power".
inline constexpr std::array<RouteRow, 2> kPowerRoutes{{
    {Method::get, "/", "power_status_handler"},
    {Method::post, "/", "set_power_mode_handler"},
}};

// The 8 routes added to the main router after the nested groups: five WebSocket streams
// (sharing the limit of 100 connections) and the three browser-extension routes.
inline constexpr std::array<RouteRow, 8> kMainRouterRoutes{{
    {Method::get, "/stream/frames", "stream_frames_ws_handler"},
    {Method::get, "/ws/events", "events_ws_handler"},
    {Method::get, "/ws/health", "health_ws_handler"},
    {Method::get, "/ws/meeting-status", "meeting_status_ws_handler"},
    {Method::get, "/ws/metrics", "metrics_ws_handler"},
    {Method::get, "/browser/ws", "browser_ws_handler"},
    {Method::post, "/browser/eval", "browser_eval_handler"},
    {Method::get, "/browser/status", "browser_status_handler"},
}};

// A short initializer list would leave empty rows at the end: make sure every row is filled.
consteval bool all_rows_filled(const auto& rows) {
  for (const auto& r : rows)
    if (r.path.empty() || r.key.empty()) return false;
  return true;
}
static_assert(all_rows_filled(kDocumentedRoutes) && all_rows_filled(kFurtherRoutes) && all_rows_filled(kPipesRoutes) &&
              all_rows_filled(kMcpServerRoutes) && all_rows_filled(kPowerRoutes) && all_rows_filled(kMainRouterRoutes));

// The key of the "/connections" fallback that answers 501 until the connections router exists.
inline constexpr std::string_view kConnectionsRouterKey = "build_connections_router";
inline constexpr std::string_view kOpenApiJsonKey = "openapi_json";
inline constexpr std::string_view kOpenApiYamlKey = "openapi_yaml";

// True when some table above names `key`.
bool is_route_table_key(std::string_view key);

// 501 {"error":"not implemented yet","handler":"<key>"}.
Response not_implemented_response(std::string_view key);
Handler not_implemented_handler(std::string key);

}  // namespace vistrel::engine::server
