#include "vistrel/engine/api/records.hpp"

#include <array>

namespace vistrel::engine::api {

namespace {

using core::json_append_string;

template <class T>
void append_list(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_json(out, items[i]);
  }
  out += ']';
}

void write_payload(std::string& out, const OCRContent& c) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "frame_id", c.frame_id);
  json_write_field_str(w, "text", c.text);
  json_write_field_datetime(w, "timestamp", c.timestamp);
  json_write_field_str(w, "file_path", c.file_path);
  json_write_field_i64(w, "offset_index", c.offset_index);
  json_write_field_str(w, "app_name", c.app_name);
  json_write_field_str(w, "window_name", c.window_name);
  json_write_field_string_list(w, "tags", c.tags);
  json_write_field_opt_string(w, "frame", c.frame);
  json_write_field_opt_string(w, "frame_name", c.frame_name);
  json_write_field_opt_string(w, "browser_url", c.browser_url);
  json_write_field_opt_bool(w, "focused", c.focused);
  json_write_field_str(w, "device_name", c.device_name);
  json_write_field_opt_string(w, "text_source", c.text_source);
  json_write_object_end(w);
}

void write_payload(std::string& out, const AudioContent& c) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "chunk_id", c.chunk_id);
  json_write_field_str(w, "transcription", c.transcription);
  json_write_field_str(w, "text", c.text);
  json_write_field_datetime(w, "timestamp", c.timestamp);
  json_write_field_str(w, "file_path", c.file_path);
  json_write_field_i64(w, "offset_index", c.offset_index);
  json_write_field_string_list(w, "tags", c.tags);
  json_write_field_str(w, "device_name", c.device_name);
  json_write_field_str(w, "device_type", c.device_type == DeviceType::Output ? "Output" : "Input");
  json_write_key(w, "speaker");
  if (c.speaker)
    write_json(out, *c.speaker);
  else
    out += "null";
  json_write_field_opt_string(w, "speaker_label", c.speaker_label);
  json_write_field_opt_string(w, "speaker_source", c.speaker_source);
  json_write_field_opt_f64(w, "speaker_confidence", c.speaker_confidence);
  json_write_field_bool(w, "speaker_provisional", c.speaker_provisional);
  json_write_field_opt_f64(w, "start_time", c.start_time);
  json_write_field_opt_f64(w, "end_time", c.end_time);
  json_write_field_opt_string(w, "source", c.source);
  json_write_field_opt_i64(w, "meeting_id", c.meeting_id);
  json_write_field_opt_string(w, "provider", c.provider);
  json_write_field_opt_string(w, "model", c.model);
  json_write_object_end(w);
}

void write_payload(std::string& out, const UiContent& c) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "id", c.id);
  json_write_field_str(w, "text", c.text);
  json_write_field_datetime(w, "timestamp", c.timestamp);
  json_write_field_str(w, "app_name", c.app_name);
  json_write_field_str(w, "window_name", c.window_name);
  json_write_field_opt_datetime(w, "initial_traversal_at", c.initial_traversal_at);
  json_write_field_str(w, "file_path", c.file_path);
  json_write_field_i64(w, "offset_index", c.offset_index);
  json_write_field_opt_string(w, "frame_name", c.frame_name);
  json_write_field_opt_string(w, "browser_url", c.browser_url);
  json_write_object_end(w);
}

void write_payload(std::string& out, const InputContent& c) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "id", c.id);
  json_write_field_datetime(w, "timestamp", c.timestamp);
  json_write_field_str(w, "event_type", c.event_type);
  json_write_field_opt_string(w, "app_name", c.app_name);
  json_write_field_opt_string(w, "window_title", c.window_title);
  json_write_field_opt_string(w, "browser_url", c.browser_url);
  json_write_field_opt_string(w, "text_content", c.text_content);
  json_write_field_opt_i32(w, "x", c.x);
  json_write_field_opt_i32(w, "y", c.y);
  json_write_field_opt_u16(w, "key_code", c.key_code);
  json_write_field_opt_u8(w, "modifiers", c.modifiers);
  json_write_field_opt_string(w, "element_role", c.element_role);
  json_write_field_opt_string(w, "element_name", c.element_name);
  json_write_field_opt_i64(w, "frame_id", c.frame_id);
  json_write_object_end(w);
}

void write_payload(std::string& out, const MemoryContent& c) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "id", c.id);
  json_write_field_str(w, "content", c.content);
  json_write_field_str(w, "source", c.source);
  json_write_field_opt_value(w, "source_context", c.source_context);
  json_write_field_string_list(w, "tags", c.tags);
  json_write_field_f64(w, "importance", c.importance);
  json_write_field_str(w, "created_at", c.created_at);
  json_write_field_str(w, "updated_at", c.updated_at);
  json_write_object_end(w);
}

constexpr std::array<std::string_view, 5> kItemTags{"OCR", "Audio", "UI", "Input", "Memory"};
constexpr std::array<std::string_view, 4> kCloudStatus{"available", "disabled", "not_initialized", "error"};
constexpr std::array<std::string_view, 4> kThermal{"nominal", "fair", "serious", "critical"};
constexpr std::array<std::string_view, 5> kTier{"performance", "balanced", "saver", "audio_paused", "full_pause"};

}  // namespace

void write_json(std::string& out, const ContentItem& item) {
  auto w = json_write_object_begin(out);
  json_write_field_str(w, "type", kItemTags[item.index()]);
  json_write_key(w, "content");
  std::visit([&](const auto& payload) { write_payload(out, payload); }, item);
  json_write_object_end(w);
}

void search_results_serializer(std::string& out, const std::vector<ContentItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_json(out, items[i]);
  }
}

void write_json(std::string& out, const CloudSearchMetadata& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "cloudSearchAvailable", v.cloud_search_available);
  json_write_field_bool(w, "cloudHasRelevantData", v.cloud_has_relevant_data);
  json_write_field_opt_string(w, "cloudQueryHint", v.cloud_query_hint);
  json_write_field_str(w, "status", kCloudStatus[static_cast<std::size_t>(v.status)]);
  json_write_object_end(w);
}

void write_json(std::string& out, const SearchResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_key(w, "data");
  out += '[';
  search_results_serializer(out, v.data);
  out += ']';
  json_write_pagination(w, v.pagination);
  if (v.cloud) {
    json_write_key(w, "cloud");
    write_json(out, *v.cloud);
  }
  json_write_object_end(w);
}

// ---- control, status and data ----

std::string_view wire_text(ThermalState v) noexcept { return kThermal[static_cast<std::size_t>(v)]; }
std::string_view wire_text(PowerProfileTier v) noexcept { return kTier[static_cast<std::size_t>(v)]; }

void write_json(std::string& out, const HdSessionKind& v) {
  auto w = json_write_object_begin(out);
  switch (v.kind) {
    case HdSessionKind::Kind::meeting:
      json_write_field_str(w, "kind", "meeting");
      json_write_field_i64(w, "meeting_id", v.meeting_id);
      break;
    case HdSessionKind::Kind::timer:
      json_write_field_str(w, "kind", "timer");
      break;
    case HdSessionKind::Kind::prewarm_pending:
      json_write_field_str(w, "kind", "prewarm_pending");
      break;
  }
  json_write_object_end(w);
}

void write_json(std::string& out, const HdCaptureStatus& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "active", v.active);
  json_write_field_u64(w, "intervalMs", v.interval_ms);
  json_write_key(w, "session");
  if (v.session)
    write_json(out, *v.session);
  else
    out += "null";
  json_write_field_opt_u64(w, "elapsedSecs", v.elapsed_secs);
  json_write_field_opt_u64(w, "remainingSecs", v.remaining_secs);
  json_write_field_default_mode(w, v.default_mode);
  json_write_field_opt_bool(w, "meeting", v.meeting);
  json_write_object_end(w);
}

void write_json(std::string& out, const PowerState& v) {
  auto w = json_write_object_begin(out);
  json_write_field_opt_u8(w, "battery_pct", v.battery_pct);
  json_write_field_bool(w, "on_ac", v.on_ac);
  json_write_field_str(w, "thermal_state", wire_text(v.thermal_state));
  json_write_field_bool(w, "os_low_power", v.os_low_power);
  json_write_object_end(w);
}

void write_json(std::string& out, const PowerStatusResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_key(w, "state");
  write_json(out, v.state);
  json_write_field_str(w, "active_profile", wire_text(v.active_profile));
  json_write_field_str(w, "user_pref", wire_text(v.user_pref));
  json_write_object_end(w);
}

void write_json(std::string& out, const AudioDeviceControlResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "success", v.success);
  json_write_field_str(w, "message", v.message);
  json_write_object_end(w);
}

void write_json(std::string& out, const SyncActionsResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "success", v.success);
  json_write_field_string_list(w, "actions", v.actions);
  if (!v.errors.empty()) json_write_field_string_list(w, "errors", v.errors);
  json_write_object_end(w);
}

void write_json(std::string& out, const MemoriesSyncResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "success", v.success);
  json_write_field_string_list(w, "actions", v.actions);
  json_write_field_string_list(w, "errors", v.errors);
  json_write_object_end(w);
}

void write_json(std::string& out, const BrowserEvalResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "success", v.success);
  if (v.result) json_write_field_value(w, "result", *v.result);
  if (v.error) json_write_field_str(w, "error", *v.error);
  json_write_object_end(w);
}

void write_json(std::string& out, const BrowserStatusResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "connected", v.connected);
  json_write_object_end(w);
}

void write_json(std::string& out, const DeleteTimeRangeResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_u64(w, "frames_deleted", v.frames_deleted);
  json_write_field_u64(w, "ocr_deleted", v.ocr_deleted);
  json_write_field_u64(w, "audio_transcriptions_deleted", v.audio_transcriptions_deleted);
  json_write_field_u64(w, "audio_chunks_deleted", v.audio_chunks_deleted);
  json_write_field_u64(w, "video_chunks_deleted", v.video_chunks_deleted);
  json_write_field_u64(w, "accessibility_deleted", v.accessibility_deleted);
  json_write_field_u64(w, "ui_events_deleted", v.ui_events_deleted);
  json_write_field_u64(w, "video_files_deleted", v.video_files_deleted);
  json_write_field_u64(w, "audio_files_deleted", v.audio_files_deleted);
  json_write_object_end(w);
}

void write_json(std::string& out, const ArchiveStatusResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "enabled", v.enabled);
  json_write_field_u32(w, "retention_days", v.retention_days);
  json_write_field_opt_datetime(w, "watermark", v.watermark);
  json_write_field_opt_datetime(w, "last_cleanup", v.last_cleanup);
  json_write_field_opt_string(w, "last_error", v.last_error);
  json_write_field_u64(w, "storage_used", v.storage_used);
  json_write_field_u64(w, "storage_limit", v.storage_limit);
  json_write_field_u64(w, "pending_count", v.pending_count);
  json_write_field_bool(w, "is_uploading", v.is_uploading);
  json_write_field_u64(w, "chunks_uploaded", v.chunks_uploaded);
  json_write_field_u64(w, "media_files_uploaded", v.media_files_uploaded);
  json_write_field_u64(w, "media_files_pending", v.media_files_pending);
  json_write_object_end(w);
}

void write_json(std::string& out, const ListDeviceResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_str(w, "name", v.name);
  json_write_field_bool(w, "is_default", v.is_default);
  json_write_object_end(w);
}

void write_json(std::string& out, const DeviceStatusEntry& v) {
  auto w = json_write_object_begin(out);
  json_write_field_str(w, "name", v.name);
  json_write_field_bool(w, "is_running", v.is_running);
  json_write_field_bool(w, "is_user_disabled", v.is_user_disabled);
  json_write_object_end(w);
}

void write_json(std::string& out, const BacklogItem& v) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "audio_chunk_id", v.audio_chunk_id);
  json_write_field_datetime(w, "captured_at", v.captured_at);
  json_write_field_i64(w, "age_seconds", v.age_seconds);
  json_write_field_str(w, "file_path", v.file_path);
  json_write_field_opt_u64(w, "file_size_bytes", v.file_size_bytes);
  json_write_field_bool(w, "likely_empty", v.likely_empty);
  json_write_field_str(w, "status", v.status);
  json_write_object_end(w);
}

void write_json(std::string& out, const MeetingRetranscribeResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "meeting_id", v.meeting_id);
  json_write_field_str(w, "engine", v.engine);
  json_write_field_u64(w, "chunks_found", v.chunks_found);
  json_write_field_u64(w, "chunks_processed", v.chunks_processed);
  json_write_field_u64(w, "batches_processed", v.batches_processed);
  json_write_field_f64(w, "seconds_processed", v.seconds_processed);
  json_write_field_u64(w, "replaced_segments", v.replaced_segments);
  json_write_object_end(w);
}

namespace {
template <class T>
void write_array(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    write_json(out, items[i]);
  }
  out += ']';
}
}  // namespace

void write_json(std::string& out, const std::vector<ListDeviceResponse>& v) { write_array(out, v); }
void write_json(std::string& out, const std::vector<DeviceStatusEntry>& v) { write_array(out, v); }

JsonValue serialize_backlog_drop_reply(std::int64_t audio_chunk_id) {
  JsonValue out = JsonValue::object();
  out["audio_chunk_id"] = audio_chunk_id;
  out["dropped"] = true;
  return out;
}

server::Response hd_status_into_response(const HandlerResult<HdCaptureStatus>& r) { return record_into_response(r); }
server::Response power_status_into_response(const PowerStatusResponse& v) { return record_into_response(v); }
server::Response audio_device_control_into_response(const HandlerResult<AudioDeviceControlResponse>& r) {
  return record_into_response(r);
}
server::Response sync_actions_into_response(const HandlerResult<SyncActionsResponse>& r) {
  return record_into_response(r);
}
server::Response memories_sync_into_response(const HandlerResult<MemoriesSyncResponse>& r) {
  return record_into_response(r);
}
server::Response browser_eval_into_response(const BrowserEvalResponse& v) { return record_into_response(v); }
server::Response browser_status_into_response(const BrowserStatusResponse& v) { return record_into_response(v); }
server::Response delete_counts_into_response(const HandlerResult<DeleteTimeRangeResponse>& r) {
  return record_into_response(r);
}

// ---- content ----

void write_json(std::string& out, const FrameTextResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "frame_id", v.frame_id);
  json_write_key(w, "text_positions");
  append_list(out, v.text_positions);
  json_write_object_end(w);
}

void write_json(std::string& out, const ElementResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "id", v.id);
  json_write_field_i64(w, "frame_id", v.frame_id);
  json_write_field_str(w, "source", v.source);
  json_write_field_str(w, "role", v.role);
  json_write_field_opt_string(w, "text", v.text);
  json_write_field_opt_i64(w, "parent_id", v.parent_id);
  json_write_field_i32(w, "depth", v.depth);
  json_write_key(w, "bounds");
  if (v.bounds) {
    auto b = json_write_object_begin(out);
    json_write_field_f64(b, "left", v.bounds->left);
    json_write_field_f64(b, "top", v.bounds->top);
    json_write_field_f64(b, "width", v.bounds->width);
    json_write_field_f64(b, "height", v.bounds->height);
    json_write_object_end(b);
  } else {
    out += "null";
  }
  json_write_field_opt_f64(w, "confidence", v.confidence);
  json_write_field_i32(w, "sort_order", v.sort_order);
  if (v.on_screen) json_write_field_bool(w, "on_screen", *v.on_screen);
  json_write_object_end(w);
}

void write_json(std::string& out, const ElementsListResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_key(w, "data");
  append_list(out, v.data);
  json_write_pagination(w, v.pagination);
  json_write_object_end(w);
}

void write_json(std::string& out, const MemoryResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_i64(w, "id", v.id);
  json_write_field_str(w, "content", v.content);
  json_write_field_str(w, "source", v.source);
  json_write_field_opt_value(w, "source_context", v.source_context);
  json_write_field_string_list(w, "tags", v.tags);
  json_write_field_f64(w, "importance", v.importance);
  json_write_field_opt_i64(w, "frame_id", v.frame_id);
  json_write_field_str(w, "created_at", v.created_at);
  json_write_field_str(w, "updated_at", v.updated_at);
  json_write_object_end(w);
}

void write_json(std::string& out, const MeetingStatusResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "active", v.active);
  json_write_field_bool(w, "manual", v.manual);
  json_write_field_bool(w, "manualActive", v.manual_active);
  json_write_field_opt_i64(w, "activeMeetingId", v.active_meeting_id);
  json_write_field_opt_i64(w, "stoppableMeetingId", v.stoppable_meeting_id);
  json_write_field_opt_string(w, "meetingApp", v.meeting_app);
  json_write_field_opt_string(w, "detectionSource", v.detection_source);
  json_write_object_end(w);
}

server::Response frame_text_into_response(const HandlerResult<FrameTextResponse>& r) { return record_into_response(r); }
server::Response elements_list_into_response(const HandlerResult<ElementsListResponse>& r) {
  return record_into_response(r);
}
server::Response memory_into_response(const HandlerResult<MemoryResponse>& r) { return record_into_response(r); }
server::Response meeting_into_response(const HandlerResult<MeetingRecord>& r) { return record_into_response(r); }
server::Response speakers_into_response(const HandlerResult<std::vector<Speaker>>& r) {
  return record_into_response(r);
}
std::string meeting_status_to_json(const MeetingStatusResponse& v) { return to_json_string(v); }

// ---- configuration records ----

void write_json(std::string& out, const McpOAuthConfig& v) {
  // Only what is set: an object with nothing set is {}.
  auto w = json_write_object_begin(out);
  if (!v.auth_url.empty()) json_write_field_str(w, "auth_url", v.auth_url);
  if (!v.token_url.empty()) json_write_field_str(w, "token_url", v.token_url);
  if (!v.client_id.empty()) json_write_field_str(w, "client_id", v.client_id);
  if (!v.scopes.empty()) json_write_field_string_list(w, "scopes", v.scopes);
  json_write_object_end(w);
}

void write_auth_mode_member(ObjectWriter& w, McpAuthMode mode) {
  json_write_field_str(w, "auth_mode", wire_text(mode));
}

void write_oauth_member(ObjectWriter& w, const McpOAuthConfig& oauth) {
  json_write_key(w, "oauth");
  write_json(w.out, oauth);
}

void write_help_url_member(ObjectWriter& w, std::string_view help_url) {
  json_write_field_str(w, "help_url", help_url);
}

void write_json(std::string& out, const McpServerConfig& v, SecretForm form) {
  auto w = json_write_object_begin(out);
  json_write_field_str(w, "id", v.id);
  json_write_field_str(w, "name", v.name);
  json_write_field_str(w, "url", v.url);
  json_write_field_str(w, "transport", wire_text(v.transport));
  if (v.command) json_write_field_str(w, "command", *v.command);
  if (v.args) json_write_field_string_list(w, "args", *v.args);
  if (v.env) {
    json_write_key(w, "env");
    auto e = json_write_object_begin(out);
    for (const auto& [name, value] : *v.env) {
      json_write_field_str(e, name, form == SecretForm::masked ? kMaskedSecret : std::string_view(value));
    }
    json_write_object_end(e);
  }
  json_write_field_string_list(w, "header_names", v.header_names);
  write_auth_mode_member(w, v.auth_mode);
  if (v.oauth) write_oauth_member(w, *v.oauth);
  json_write_field_bool(w, "enabled", v.enabled);
  json_write_field_i64(w, "created_at", v.created_at);
  json_write_object_end(w);
}

void write_json(std::string& out, const McpServersFile& v) {
  auto w = json_write_object_begin(out);
  json_write_key(w, "servers");
  out += '[';
  for (std::size_t i = 0; i < v.servers.size(); ++i) {
    if (i) out += ',';
    write_json(out, v.servers[i], SecretForm::stored);
  }
  out += ']';
  json_write_object_end(w);
}

JsonValue mcp_server_config_to_value(const McpServerConfig& v, SecretForm form) {
  std::string text;
  write_json(text, v, form);
  // Our own writer's output always parses.
  return JsonValue::parse(text);
}

void json_write_field_create_headers(ObjectWriter& w, const std::vector<McpHeaderEntry>& headers) {
  json_write_key(w, "create_headers");
  w.out += '[';
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) w.out += ',';
    auto h = json_write_object_begin(w.out);
    json_write_field_str(h, "name", headers[i].name);
    if (!headers[i].value.empty()) json_write_field_str(h, "value", headers[i].value);
    json_write_object_end(h);
  }
  w.out += ']';
}

void json_write_field_create_config(ObjectWriter& w, const std::optional<McpServerConfig>& config) {
  json_write_key(w, "create_config");
  if (config)
    write_json(w.out, *config, SecretForm::stored);
  else
    w.out += "null";
}

}  // namespace vistrel::engine::api

namespace vistrel::db {

namespace api = vistrel::engine::api;

void write_json(std::string& out, const TextPosition& v) {
  auto w = api::json_write_object_begin(out);
  api::json_write_field_str(w, "text", v.text);
  api::json_write_field_f32(w, "confidence", v.confidence);
  api::json_write_key(w, "bounds");
  auto b = api::json_write_object_begin(out);
  api::json_write_field_f32(b, "left", v.bounds.left);
  api::json_write_field_f32(b, "top", v.bounds.top);
  api::json_write_field_f32(b, "width", v.bounds.width);
  api::json_write_field_f32(b, "height", v.bounds.height);
  api::json_write_object_end(b);
  api::json_write_object_end(w);
}

void write_json(std::string& out, const MeetingRecord& v) {
  auto w = api::json_write_object_begin(out);
  api::json_write_field_i64(w, "id", v.id);
  api::json_write_field_str(w, "meeting_start", v.meeting_start);
  api::json_write_field_opt_string(w, "meeting_end", v.meeting_end);
  api::json_write_field_str(w, "meeting_app", v.meeting_app);
  api::json_write_field_opt_string(w, "title", v.title);
  api::json_write_field_opt_string(w, "attendees", v.attendees);
  api::json_write_field_opt_string(w, "note", v.note);
  api::json_write_field_str(w, "detection_source", v.detection_source);
  api::json_write_field_str(w, "created_at", v.created_at);
  api::json_write_object_end(w);
}

namespace {
template <class T>
void write_list(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    write_json(out, v[i]);
  }
  out += ']';
}
}  // namespace

void write_json(std::string& out, const std::vector<MeetingRecord>& v) { write_list(out, v); }

void write_json(std::string& out, const MeetingTranscriptSegment& v) {
  auto w = api::json_write_object_begin(out);
  api::json_write_field_i64(w, "id", v.id);
  api::json_write_field_i64(w, "meetingId", v.meeting_id);
  api::json_write_field_str(w, "source", v.source);
  api::json_write_field_str(w, "provider", v.provider);
  api::json_write_field_opt_string(w, "model", v.model);
  api::json_write_field_str(w, "itemId", v.item_id);
  api::json_write_field_str(w, "deviceName", v.device_name);
  api::json_write_field_str(w, "deviceType", v.device_type);
  api::json_write_field_opt_i64(w, "audioTranscriptionId", v.audio_transcription_id);
  api::json_write_field_opt_i64(w, "audioChunkId", v.audio_chunk_id);
  api::json_write_field_opt_string(w, "audioFilePath", v.audio_file_path);
  api::json_write_field_opt_i64(w, "speakerId", v.speaker_id);
  api::json_write_field_opt_string(w, "speakerName", v.speaker_name);
  api::json_write_field_str(w, "transcript", v.transcript);
  api::json_write_field_str(w, "capturedAt", v.captured_at);
  api::json_write_field_str(w, "createdAt", v.created_at);
  api::json_write_object_end(w);
}

void write_json(std::string& out, const std::vector<MeetingTranscriptSegment>& v) { write_list(out, v); }

void write_json(std::string& out, const Speaker& v) {
  auto w = api::json_write_object_begin(out);
  api::json_write_field_i64(w, "id", v.id);
  api::json_write_field_str(w, "name", v.name);
  api::json_write_field_str(w, "metadata", v.metadata);
  api::json_write_object_end(w);
}

void write_json(std::string& out, const std::vector<Speaker>& v) { write_list(out, v); }

}  // namespace vistrel::db
