#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/health.hpp"

namespace vistrel::engine::routes::health {

using namespace api;

void write_json(std::string& out, const PipelineHealthInfo& v) {
  auto w = json_write_object_begin(out);
  json_write_field_f64(w, "uptime_secs", v.uptime_secs);
  json_write_field_u64(w, "frames_captured", v.frames_captured);
  json_write_field_u64(w, "frames_db_written", v.frames_db_written);
  json_write_field_u64(w, "frames_dropped", v.frames_dropped);
  json_write_field_f64(w, "frame_drop_rate", v.frame_drop_rate);
  json_write_field_f64(w, "capture_fps_actual", v.capture_fps_actual);
  json_write_field_f64(w, "avg_ocr_latency_ms", v.avg_ocr_latency_ms);
  json_write_field_f64(w, "avg_db_latency_ms", v.avg_db_latency_ms);
  json_write_field_u64(w, "ocr_queue_depth", v.ocr_queue_depth);
  json_write_field_u64(w, "video_queue_depth", v.video_queue_depth);
  json_write_field_opt_f64(w, "time_to_first_frame_ms", v.time_to_first_frame_ms);
  json_write_field_u64(w, "pipeline_stall_count", v.pipeline_stall_count);
  json_write_field_f64(w, "ocr_cache_hit_rate", v.ocr_cache_hit_rate);
  json_write_object_end(w);
}

void write_json(std::string& out, const AudioPipelineHealthInfo& v) {
  auto w = json_write_object_begin(out);
  json_write_field_f64(w, "uptime_secs", v.uptime_secs);
  json_write_field_u64(w, "chunks_sent", v.chunks_sent);
  json_write_field_u64(w, "chunks_channel_full", v.chunks_channel_full);
  json_write_field_u64(w, "stream_timeouts", v.stream_timeouts);
  json_write_field_u64(w, "vad_passed", v.vad_passed);
  json_write_field_u64(w, "vad_rejected", v.vad_rejected);
  json_write_field_f64(w, "vad_passthrough_rate", v.vad_passthrough_rate);
  json_write_field_f64(w, "avg_speech_ratio", v.avg_speech_ratio);
  json_write_field_u64(w, "transcriptions_completed", v.transcriptions_completed);
  json_write_field_u64(w, "transcriptions_empty", v.transcriptions_empty);
  json_write_field_u64(w, "transcription_errors", v.transcription_errors);
  json_write_field_u64(w, "db_inserted", v.db_inserted);
  json_write_field_u64(w, "total_words", v.total_words);
  json_write_field_f64(w, "words_per_minute", v.words_per_minute);
  json_write_field_u64(w, "chunks_received", v.chunks_received);
  json_write_field_u64(w, "process_errors", v.process_errors);
  json_write_field_f64(w, "audio_level_rms", v.audio_level_rms);
  json_write_key(w, "per_device_audio_level_rms");
  if (v.per_device_audio_level_rms) {
    out += '{';
    bool first = true;
    for (const auto& [k, lvl] : *v.per_device_audio_level_rms) {
      if (!first) out += ',';
      first = false;
      core::json_append_string(out, k);
      out += ':';
      core::json_append_f64(out, lvl);
    }
    out += '}';
  } else {
    core::json_append_null(out);
  }
  json_write_field_string_list(w, "audio_devices", v.audio_devices);
  json_write_field_str(w, "transcription_mode", v.transcription_mode);
  json_write_field_bool(w, "transcription_paused", v.transcription_paused);
  json_write_field_opt_u64(w, "segments_deferred", v.segments_deferred);
  json_write_field_opt_u64(w, "segments_batch_processed", v.segments_batch_processed);
  json_write_field_opt_string(w, "batch_paused_reason", v.batch_paused_reason);
  json_write_field_opt_i64(w, "pending_transcription_segments", v.pending_transcription_segments);
  json_write_field_opt_string(w, "oldest_pending_transcription_at", v.oldest_pending_transcription_at);
  json_write_field_opt_bool(w, "meeting_detected", v.meeting_detected);
  json_write_field_opt_string(w, "meeting_app", v.meeting_app);
  json_write_object_end(w);
}

void write_json(std::string& out, const UiRecorderStatus& v) {
  auto w = json_write_object_begin(out);
  json_write_field_bool(w, "configured", v.configured);
  json_write_field_bool(w, "running", v.running);
  json_write_field_str(w, "mode", v.mode);
  json_write_field_bool(w, "clipboard_capture", v.clipboard_capture);
  json_write_field_bool(w, "input_tap_running", v.input_tap_running);
  json_write_field_bool(w, "app_events_running", v.app_events_running);
  json_write_field_u64(w, "events_inserted", v.events_inserted);
  json_write_field_opt_string(w, "last_event_at", v.last_event_at);
  json_write_object_end(w);
}

void write_json(std::string& out, const PoolHealthInfo& v) {
  auto w = json_write_object_begin(out);
  json_write_field_u64(w, "read_pool_size", v.read_pool_size);
  json_write_field_u64(w, "read_pool_idle", v.read_pool_idle);
  json_write_field_u64(w, "write_pool_size", v.write_pool_size);
  json_write_field_u64(w, "write_pool_idle", v.write_pool_idle);
  json_write_object_end(w);
}

namespace {
void write_tree_walker(std::string& out, const a11y::TreeWalkerSnapshot& s) {
  auto w = json_write_object_begin(out);
  json_write_field_u64(w, "walks_total", s.walks_total);
  json_write_field_u64(w, "walks_stored", s.walks_stored);
  json_write_field_u64(w, "walks_deduped", s.walks_deduped);
  json_write_field_u64(w, "walks_empty", s.walks_empty);
  json_write_field_u64(w, "walks_error", s.walks_error);
  json_write_field_u64(w, "walks_truncated", s.walks_truncated);
  json_write_field_u64(w, "walks_truncated_timeout", s.walks_truncated_timeout);
  json_write_field_u64(w, "walks_truncated_max_nodes", s.walks_truncated_max_nodes);
  json_write_field_f64(w, "truncation_rate", s.truncation_rate);
  json_write_field_u64(w, "avg_walk_duration_ms", s.avg_walk_duration_ms);
  json_write_field_u64(w, "max_walk_duration_ms", s.max_walk_duration_ms);
  json_write_field_u64(w, "avg_nodes_per_walk", s.avg_nodes_per_walk);
  json_write_field_u64(w, "max_depth_reached", s.max_depth_reached);
  json_write_field_u64(w, "total_text_chars", s.total_text_chars);
  json_write_object_end(w);
}
}  // namespace

void write_json(std::string& out, const HealthCheckResponse& v) {
  auto w = json_write_object_begin(out);
  json_write_field_str(w, "status", v.status);
  json_write_field_u64(w, "status_code", v.status_code);
  json_write_field_opt_string(w, "last_frame_timestamp", v.last_frame_timestamp);
  json_write_field_opt_string(w, "last_audio_timestamp", v.last_audio_timestamp);
  json_write_field_str(w, "frame_status", v.frame_status);
  json_write_field_str(w, "audio_status", v.audio_status);
  json_write_field_str(w, "message", v.message);
  json_write_field_opt_string(w, "verbose_instructions", v.verbose_instructions);
  json_write_field_opt_string(w, "device_status_details", v.device_status_details);
  if (v.monitors) json_write_field_string_list(w, "monitors", *v.monitors);
  if (v.pipeline) {
    json_write_key(w, "pipeline");
    write_json(out, *v.pipeline);
  }
  if (v.audio_pipeline) {
    json_write_key(w, "audio_pipeline");
    write_json(out, *v.audio_pipeline);
  }
  if (v.accessibility) {
    json_write_key(w, "accessibility");
    write_tree_walker(out, *v.accessibility);
  }
  if (v.ui_recorder) {
    json_write_key(w, "ui_recorder");
    write_json(out, *v.ui_recorder);
  }
  if (v.pool_stats) {
    json_write_key(w, "pool_stats");
    write_json(out, *v.pool_stats);
  }
  json_write_field_bool(w, "vision_db_write_stalled", v.vision_db_write_stalled);
  json_write_field_bool(w, "audio_db_write_stalled", v.audio_db_write_stalled);
  json_write_field_bool(w, "drm_content_paused", v.drm_content_paused);
  json_write_field_bool(w, "schedule_paused", v.schedule_paused);
  if (v.hostname) json_write_field_str(w, "hostname", *v.hostname);
  if (v.version) json_write_field_str(w, "version", *v.version);
  json_write_object_end(w);
}

void write_json(std::string& out, const MonitorInfo& v) {
  auto w = json_write_object_begin(out);
  json_write_field_u32(w, "id", v.id);
  json_write_field_str(w, "stable_id", v.stable_id);
  json_write_field_str(w, "name", v.name);
  json_write_field_u32(w, "width", v.width);
  json_write_field_u32(w, "height", v.height);
  json_write_field_bool(w, "is_default", v.is_default);
  json_write_object_end(w);
}

}  // namespace vistrel::engine::routes::health
