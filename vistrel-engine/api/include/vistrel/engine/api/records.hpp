#pragma once
// The response records of the API, each with its writer (members in the order written) and its
// conversion into a response. Optional members say in a comment when they are left out rather
// than written null. Records the database hands over in their wire shape (speakers, text
// positions, meetings) are the database's own types, written here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vistrel/core/device_type.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/engine/api/response.hpp"

namespace vistrel::db {
// The wire writers of database records answered as they are. They sit in the records' own
// namespace so that the generic conversions (to_json_string, record_into_response) find them.
void write_json(std::string& out, const Speaker& v);
void write_json(std::string& out, const std::vector<Speaker>& v);
void write_json(std::string& out, const TextPosition& v);
void write_json(std::string& out, const MeetingRecord& v);
void write_json(std::string& out, const std::vector<MeetingRecord>& v);
// One transcript item: the sixteen camelCase keys in order, absent values as null.
void write_json(std::string& out, const MeetingTranscriptSegment& v);
void write_json(std::string& out, const std::vector<MeetingTranscriptSegment>& v);
}  // namespace vistrel::db

namespace vistrel::engine::api {

using db::ElementBounds;
using db::MeetingRecord;
using db::Speaker;
using db::TextBounds;
using db::TextPosition;

// ---- search results ----

struct OCRContent {
  std::int64_t frame_id = 0;
  std::string text;
  Instant timestamp{};
  std::string file_path;
  std::int64_t offset_index = 0;
  std::string app_name;
  std::string window_name;
  std::vector<std::string> tags;
  std::optional<std::string> frame;  // JPEG, standard Base64
  std::optional<std::string> frame_name;
  std::optional<std::string> browser_url;
  std::optional<bool> focused;
  std::string device_name;
  std::optional<std::string> text_source;
};

using vistrel::core::DeviceType;

struct AudioContent {
  std::int64_t chunk_id = 0;
  std::string transcription;
  std::string text;
  Instant timestamp{};
  std::string file_path;
  std::int64_t offset_index = 0;
  std::vector<std::string> tags;
  std::string device_name;
  DeviceType device_type = DeviceType::Input;
  std::optional<Speaker> speaker;
  std::optional<std::string> speaker_label;
  std::optional<std::string> speaker_source;
  std::optional<double> speaker_confidence;
  bool speaker_provisional = false;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::optional<std::string> source;
  std::optional<std::int64_t> meeting_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

struct UiContent {
  std::int64_t id = 0;
  std::string text;
  Instant timestamp{};
  std::string app_name;
  std::string window_name;
  std::optional<Instant> initial_traversal_at;
  std::string file_path;
  std::int64_t offset_index = 0;
  std::optional<std::string> frame_name;
  std::optional<std::string> browser_url;
};

struct InputContent {
  std::int64_t id = 0;
  Instant timestamp{};
  std::string event_type;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> browser_url;
  std::optional<std::string> text_content;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint16_t> key_code;
  std::optional<std::uint8_t> modifiers;
  std::optional<std::string> element_role;
  std::optional<std::string> element_name;
  std::optional<std::int64_t> frame_id;
};

struct MemoryContent {
  std::int64_t id = 0;
  std::string content;
  std::string source;
  std::optional<JsonValue> source_context;
  std::vector<std::string> tags;
  double importance = 0.0;
  std::string created_at;
  std::string updated_at;
};

// On the wire: {"type": "OCR"|"Audio"|"UI"|"Input"|"Memory", "content": payload}.
using ContentItem = std::variant<OCRContent, AudioContent, UiContent, InputContent, MemoryContent>;

enum class CloudSearchStatus : std::uint8_t { available, disabled, not_initialized, error };

struct CloudSearchMetadata {
  bool cloud_search_available = false;
  bool cloud_has_relevant_data = false;
  std::optional<std::string> cloud_query_hint;
  CloudSearchStatus status = CloudSearchStatus::disabled;
};

struct SearchResponse {
  std::vector<ContentItem> data;
  PaginationInfo pagination;
  std::optional<CloudSearchMetadata> cloud;  // left out when absent
};

void write_json(std::string& out, const ContentItem& item);
void write_json(std::string& out, const CloudSearchMetadata& v);
void write_json(std::string& out, const SearchResponse& v);
// Writes the items with "," between them (the caller holds the "[" and "]").
void search_results_serializer(std::string& out, const std::vector<ContentItem>& items);

// ---- control, status and data ----

struct HdSessionKind {
  enum class Kind : std::uint8_t { meeting, timer, prewarm_pending };
  Kind kind = Kind::timer;
  std::int64_t meeting_id = 0;  // meeting only
};

struct HdCaptureStatus {
  bool active = false;
  std::uint64_t interval_ms = 0;
  std::optional<HdSessionKind> session;
  std::optional<std::uint64_t> elapsed_secs;
  std::optional<std::uint64_t> remaining_secs;
  HdDefaultMode default_mode = HdDefaultMode::ask;
  std::optional<bool> meeting;
};

enum class ThermalState : std::uint8_t { nominal, fair, serious, critical };
enum class PowerProfileTier : std::uint8_t { performance, balanced, saver, audio_paused, full_pause };

struct PowerState {
  std::optional<std::uint8_t> battery_pct;
  bool on_ac = true;
  ThermalState thermal_state = ThermalState::nominal;
  bool os_low_power = false;
};

struct PowerStatusResponse {
  PowerState state;
  PowerProfileTier active_profile = PowerProfileTier::performance;
  PowerMode user_pref = PowerMode::auto_;
};

struct AudioDeviceControlResponse {
  bool success = false;
  std::string message;
};

struct SyncActionsResponse {
  bool success = false;
  std::vector<std::string> actions;
  std::vector<std::string> errors;  // left out when empty
};
using PipeSyncResponse = SyncActionsResponse;
using ConnectionsSyncResponse = SyncActionsResponse;

struct MemoriesSyncResponse {
  bool success = false;
  std::vector<std::string> actions;
  std::vector<std::string> errors;  // always written
};

struct BrowserEvalResponse {
  bool success = false;
  std::optional<JsonValue> result;   // left out when absent
  std::optional<std::string> error;  // left out when absent
};

struct BrowserStatusResponse {
  bool connected = false;
};

struct DeleteTimeRangeResponse {
  std::uint64_t frames_deleted = 0;
  std::uint64_t ocr_deleted = 0;
  std::uint64_t audio_transcriptions_deleted = 0;
  std::uint64_t audio_chunks_deleted = 0;
  std::uint64_t video_chunks_deleted = 0;
  std::uint64_t accessibility_deleted = 0;
  std::uint64_t ui_events_deleted = 0;
  std::uint64_t video_files_deleted = 0;
  std::uint64_t audio_files_deleted = 0;
};

// GET /archive/status, members in this order; the times as RFC 3339.
struct ArchiveStatusResponse {
  bool enabled = false;
  std::uint32_t retention_days = 7;
  std::optional<Instant> watermark;
  std::optional<Instant> last_cleanup;
  std::optional<std::string> last_error;
  std::uint64_t storage_used = 0;
  std::uint64_t storage_limit = 0;
  std::uint64_t pending_count = 0;
  bool is_uploading = false;
  std::uint64_t chunks_uploaded = 0;
  std::uint64_t media_files_uploaded = 0;
  std::uint64_t media_files_pending = 0;
};

std::string_view wire_text(ThermalState v) noexcept;
std::string_view wire_text(PowerProfileTier v) noexcept;

void write_json(std::string& out, const HdSessionKind& v);
void write_json(std::string& out, const HdCaptureStatus& v);
void write_json(std::string& out, const PowerState& v);
void write_json(std::string& out, const PowerStatusResponse& v);
void write_json(std::string& out, const AudioDeviceControlResponse& v);
void write_json(std::string& out, const SyncActionsResponse& v);
void write_json(std::string& out, const MemoriesSyncResponse& v);
void write_json(std::string& out, const BrowserEvalResponse& v);
void write_json(std::string& out, const BrowserStatusResponse& v);
void write_json(std::string& out, const DeleteTimeRangeResponse& v);
void write_json(std::string& out, const ArchiveStatusResponse& v);

server::Response hd_status_into_response(const HandlerResult<HdCaptureStatus>& r);
server::Response power_status_into_response(const PowerStatusResponse& v);
server::Response audio_device_control_into_response(const HandlerResult<AudioDeviceControlResponse>& r);
server::Response sync_actions_into_response(const HandlerResult<SyncActionsResponse>& r);
server::Response memories_sync_into_response(const HandlerResult<MemoriesSyncResponse>& r);
server::Response browser_eval_into_response(const BrowserEvalResponse& v);
server::Response browser_status_into_response(const BrowserStatusResponse& v);
server::Response delete_counts_into_response(const HandlerResult<DeleteTimeRangeResponse>& r);

// ---- audio devices, backlog and re-transcription ----

// One element of GET /audio/list.
struct ListDeviceResponse {
  std::string name;  // the device label
  bool is_default = false;
};

// One element of GET /audio/device/status.
struct DeviceStatusEntry {
  std::string name;
  bool is_running = false;  // configured and not paused by a client: intent, not an open stream
  bool is_user_disabled = false;
};

// One waiting chunk of GET /audio/reconciliation/backlog.
struct BacklogItem {
  std::int64_t audio_chunk_id = 0;
  Instant captured_at{};
  std::int64_t age_seconds = 0;
  std::string file_path;
  std::optional<std::uint64_t> file_size_bytes;  // null when the file's metadata cannot be read
  bool likely_empty = false;
  std::string status = "waiting";
};

// The reply of POST /meetings/:id/retranscribe, members in this order.
struct MeetingRetranscribeResponse {
  std::int64_t meeting_id = 0;
  std::string engine;
  std::uint64_t chunks_found = 0;
  std::uint64_t chunks_processed = 0;
  std::uint64_t batches_processed = 0;
  double seconds_processed = 0.0;
  std::uint64_t replaced_segments = 0;
};

void write_json(std::string& out, const ListDeviceResponse& v);
void write_json(std::string& out, const DeviceStatusEntry& v);
void write_json(std::string& out, const BacklogItem& v);
void write_json(std::string& out, const MeetingRetranscribeResponse& v);
// A JSON array of records, each through its write_json.
void write_json(std::string& out, const std::vector<ListDeviceResponse>& v);
void write_json(std::string& out, const std::vector<DeviceStatusEntry>& v);

// {"audio_chunk_id": id, "dropped": true}: the reply once a backlog chunk has been dropped.
JsonValue serialize_backlog_drop_reply(std::int64_t audio_chunk_id);

// ---- content ----

struct FrameTextResponse {
  std::int64_t frame_id = 0;
  std::vector<TextPosition> text_positions;
};

struct ElementResponse {
  std::int64_t id = 0;
  std::int64_t frame_id = 0;
  std::string source;
  std::string role;
  std::optional<std::string> text;
  std::optional<std::int64_t> parent_id;
  std::int32_t depth = 0;
  std::optional<ElementBounds> bounds;
  std::optional<double> confidence;
  std::int32_t sort_order = 0;
  std::optional<bool> on_screen;  // left out when absent
};
struct ElementsListResponse {
  std::vector<ElementResponse> data;
  PaginationInfo pagination;
};

struct MemoryResponse {
  std::int64_t id = 0;
  std::string content;
  std::string source;
  std::optional<JsonValue> source_context;
  std::vector<std::string> tags;
  double importance = 0.0;
  std::optional<std::int64_t> frame_id;
  std::string created_at;
  std::string updated_at;
};

struct MeetingStatusResponse {
  bool active = false;
  bool manual = false;
  bool manual_active = false;
  std::optional<std::int64_t> active_meeting_id;
  std::optional<std::int64_t> stoppable_meeting_id;
  std::optional<std::string> meeting_app;
  std::optional<std::string> detection_source;
};

void write_json(std::string& out, const FrameTextResponse& v);
void write_json(std::string& out, const ElementResponse& v);
void write_json(std::string& out, const ElementsListResponse& v);
void write_json(std::string& out, const MemoryResponse& v);
void write_json(std::string& out, const MeetingStatusResponse& v);

server::Response frame_text_into_response(const HandlerResult<FrameTextResponse>& r);
server::Response elements_list_into_response(const HandlerResult<ElementsListResponse>& r);
server::Response memory_into_response(const HandlerResult<MemoryResponse>& r);
server::Response meeting_into_response(const HandlerResult<MeetingRecord>& r);
server::Response speakers_into_response(const HandlerResult<std::vector<Speaker>>& r);
std::string meeting_status_to_json(const MeetingStatusResponse& v);

// ---- configuration records ----

struct McpOAuthConfig {
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::vector<std::string> scopes;
  friend bool operator==(const McpOAuthConfig&, const McpOAuthConfig&) = default;
};

struct McpServerConfig {
  std::string id;
  std::string name;
  std::string url;
  McpTransport transport = McpTransport::http;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;  // values are secrets
  std::vector<std::string> header_names;
  McpAuthMode auth_mode = McpAuthMode::headers;
  std::optional<McpOAuthConfig> oauth;
  bool enabled = true;
  std::int64_t created_at = 0;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

struct McpServersFile {
  std::vector<McpServerConfig> servers;
};

// How `env` values are written: as stored (the registry's own file, the pending sign-in record)
// or masked (route answers: each value "********").
enum class SecretForm : std::uint8_t { stored, masked };

inline constexpr std::string_view kMaskedSecret = "********";

void write_json(std::string& out, const McpOAuthConfig& v);
void write_json(std::string& out, const McpServerConfig& v, SecretForm form = SecretForm::stored);
void write_json(std::string& out, const McpServersFile& v);
// The route-answer form, as a generic value in member order.
JsonValue mcp_server_config_to_value(const McpServerConfig& v, SecretForm form = SecretForm::masked);

void write_auth_mode_member(ObjectWriter& w, McpAuthMode mode);
void write_oauth_member(ObjectWriter& w, const McpOAuthConfig& oauth);
void write_help_url_member(ObjectWriter& w, std::string_view help_url);

struct McpHeaderEntry {
  std::string name;
  std::string value;
};
// "create_headers": [{"name":..,"value":..}] ("value" left out when empty).
void json_write_field_create_headers(ObjectWriter& w, const std::vector<McpHeaderEntry>& headers);
// "create_config": the configuration (stored form) or null.
void json_write_field_create_config(ObjectWriter& w, const std::optional<McpServerConfig>& config);

}  // namespace vistrel::engine::api
