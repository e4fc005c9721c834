#include "entries.hpp"

namespace vistrel::engine::apidocs {

using namespace core::openapi;

namespace {

Schema health_check_response() {
  return record({
      {"status", string()},
      {"status_code", integer()},
      {"last_frame_timestamp", nullable(date_time())},
      {"last_audio_timestamp", nullable(date_time())},
      {"frame_status", string()},
      {"audio_status", string()},
      {"message", string()},
      {"verbose_instructions", nullable(string())},
      {"device_status_details", nullable(string())},
      optional("monitors", nullable(array(string()))),
      optional("pipeline", ref("PipelineHealthInfo")),
      optional("audio_pipeline", ref("AudioPipelineHealthInfo")),
      optional("accessibility", ref("TreeWalkerSnapshot")),
      optional("ui_recorder", ref("UiRecorderStatus")),
      optional("pool_stats", ref("PoolHealthInfo")),
      {"vision_db_write_stalled", boolean()},
      {"audio_db_write_stalled", boolean()},
      {"drm_content_paused", boolean()},
      {"schedule_paused", boolean()},
      optional("hostname", nullable(string())),
      optional("version", nullable(string())),
  });
}

Schema pipeline_health_info() {
  return record({
      {"uptime_secs", number()},
      {"frames_captured", integer()},
      {"frames_db_written", integer()},
      {"frames_dropped", integer()},
      {"frame_drop_rate", number()},
      {"capture_fps_actual", number()},
      {"avg_ocr_latency_ms", number()},
      {"avg_db_latency_ms", number()},
      {"ocr_queue_depth", integer()},
      {"video_queue_depth", integer()},
      {"time_to_first_frame_ms", nullable(number())},
      {"pipeline_stall_count", integer()},
      {"ocr_cache_hit_rate", number()},
  });
}

Schema audio_pipeline_health_info() {
  return record({
      {"uptime_secs", number()},
      {"chunks_sent", integer()},
      {"chunks_channel_full", integer()},
      {"stream_timeouts", integer()},
      {"vad_passed", integer()},
      {"vad_rejected", integer()},
      {"vad_passthrough_rate", number()},
      {"avg_speech_ratio", number()},
      {"transcriptions_completed", integer()},
      {"transcriptions_empty", integer()},
      {"transcription_errors", integer()},
      {"db_inserted", integer()},
      {"total_words", integer()},
      {"words_per_minute", number()},
      optional("chunks_received", nullable(integer())),
      optional("process_errors", nullable(integer())),
      optional("audio_level_rms", nullable(number())),
      optional("per_device_audio_level_rms", nullable(map_of(number()))),
      optional("audio_devices", nullable(array(string()))),
      optional("transcription_mode", nullable(string())),
      optional("transcription_paused", nullable(boolean())),
      optional("segments_deferred", nullable(integer())),
      optional("segments_batch_processed", nullable(integer())),
      optional("batch_paused_reason", nullable(string())),
      optional("pending_transcription_segments", nullable(integer())),
      optional("oldest_pending_transcription_at", nullable(date_time())),
      optional("meeting_detected", nullable(boolean())),
      optional("meeting_app", nullable(string())),
  });
}

Schema pool_health_info() {
  return record({
      {"read_pool_size", integer()},
      {"read_pool_idle", integer()},
      {"write_pool_size", integer()},
      {"write_pool_idle", integer()},
  });
}

Schema monitor_info() {
  return record({
      {"id", integer()},
      {"stable_id", string()},
      {"name", string()},
      {"width", integer()},
      {"height", integer()},
      {"is_default", boolean()},
  });
}

}  // namespace

void register_health_schemas(core::SchemaRegistry& registry) {
  registry.add("HealthCheckResponse", health_check_response);
  registry.add("PipelineHealthInfo", pipeline_health_info);
  registry.add("AudioPipelineHealthInfo", audio_pipeline_health_info);
  registry.add("PoolHealthInfo", pool_health_info);
  registry.add("MonitorInfo", monitor_info);
}

void register_health_operations(server::OperationRegistry& registry) {
  add_operation(registry, "vistrel_engine::routes::health::api_list_monitors", {.response = array(ref("MonitorInfo"))});
  add_operation(registry, "vistrel_engine::routes::health::health_check", {.response = ref("HealthCheckResponse")});
}

}  // namespace vistrel::engine::apidocs
