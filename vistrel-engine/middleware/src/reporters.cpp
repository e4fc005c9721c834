#include "vistrel/engine/middleware/reporters.hpp"

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vistrel/audio/metrics.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/screen/metrics.hpp"

namespace vistrel::engine::middleware {

namespace asio = boost::asio;

asio::awaitable<void> api_usage_reporter(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                         runtime::Duration period) {
  runtime::Interval ticks(period, runtime::Interval::MissedTick::burst);
  for (;;) {
    co_await ticks.tick();
    const std::uint64_t n = counter->exchange(0, std::memory_order_relaxed);
    if (n == 0) continue;
    log::info("vistrel_engine::server", "api_usage_5min: {} requests", n);
    analytics::capture_event("api_usage_5min", nlohmann::json{{"request_count", n}});
  }
}

namespace {
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }
}  // namespace

nlohmann::json vision_health_properties(const screen::VisionPipelineMetrics& metrics) {
  const auto s = metrics.snapshot();
  nlohmann::json p = nlohmann::json::object();
  p["uptime_secs"] = finite_or_null(s.uptime_secs);
  p["frames_captured"] = s.frames_captured;
  p["frames_skipped"] = s.frames_skipped;
  p["ocr_completed"] = s.ocr_completed;
  p["ocr_cache_hits"] = s.ocr_cache_hits;
  p["ocr_cache_misses"] = s.ocr_cache_misses;
  p["avg_ocr_latency_ms"] = finite_or_null(s.avg_ocr_latency_ms);
  p["frames_video_written"] = s.frames_video_written;
  p["frames_db_written"] = s.frames_db_written;
  p["frames_dropped"] = s.frames_dropped;
  p["avg_db_latency_ms"] = finite_or_null(s.avg_db_latency_ms);
  p["frame_drop_rate"] = finite_or_null(s.frame_drop_rate);
  p["capture_fps_actual"] = finite_or_null(s.capture_fps_actual);
  p["time_to_first_frame_ms"] =
      s.time_to_first_frame_ms ? finite_or_null(*s.time_to_first_frame_ms) : nlohmann::json(nullptr);
  p["ocr_queue_depth"] = s.ocr_queue_depth;
  p["video_queue_depth"] = s.video_queue_depth;
  p["pipeline_stall_count"] = s.pipeline_stall_count;
  return p;
}

asio::awaitable<void> vision_health_reporter(std::shared_ptr<screen::VisionPipelineMetrics> metrics,
                                             runtime::Duration period) {
  runtime::Interval ticks(period, runtime::Interval::MissedTick::burst);
  for (;;) {
    co_await ticks.tick();
    if (metrics->frames_captured.load(std::memory_order_relaxed) == 0) continue;
    analytics::capture_event("vision_pipeline_health", vision_health_properties(*metrics));
  }
}

nlohmann::json audio_health_properties(const audio::AudioMetrics& metrics,
                                       const std::vector<audio::AudioDevice>& devices) {
  const auto s = metrics.snapshot();
  nlohmann::json p = nlohmann::json::object();
  p["uptime_secs"] = finite_or_null(s.uptime_secs);
  p["chunks_sent"] = s.chunks_sent;
  p["chunks_received"] = s.chunks_received;
  p["chunks_channel_full"] = s.chunks_channel_full;
  p["stream_timeouts"] = s.stream_timeouts;
  p["process_errors"] = s.process_errors;
  p["vad_passed"] = s.vad_passed;
  p["vad_rejected"] = s.vad_rejected;
  p["avg_speech_ratio"] = finite_or_null(s.avg_speech_ratio);
  p["vad_passthrough_rate"] = finite_or_null(s.vad_passthrough_rate);
  p["transcriptions_completed"] = s.transcriptions_completed;
  p["transcriptions_empty"] = s.transcriptions_empty;
  p["transcription_errors"] = s.transcription_errors;
  p["db_inserted"] = s.db_inserted;
  p["db_duplicates_blocked"] = s.db_duplicates_blocked;
  p["db_overlaps_trimmed"] = s.db_overlaps_trimmed;
  p["total_words"] = s.total_words;
  p["words_per_minute"] = finite_or_null(s.words_per_minute);
  p["audio_level_rms"] = finite_or_null(s.audio_level_rms);
  p["segments_deferred"] = s.segments_deferred;
  p["segments_batch_processed"] = s.segments_batch_processed;
  p["batch_pause_events"] = s.batch_pause_events;
  p["batch_resume_events"] = s.batch_resume_events;
  auto names = nlohmann::json::array();
  for (const auto& d : devices) names.push_back(audio::format_audio_device(d));
  p["audio_device_count"] = names.size();
  p["audio_devices"] = std::move(names);
  return p;
}

asio::awaitable<void> audio_health_reporter(std::shared_ptr<audio::AudioMetrics> metrics, AudioDeviceKeySource devices,
                                            runtime::Duration period) {
  runtime::Interval ticks(period, runtime::Interval::MissedTick::burst);
  for (;;) {
    co_await ticks.tick();
    if (metrics->chunks_sent.load(std::memory_order_relaxed) == 0 &&
        metrics->vad_rejected.load(std::memory_order_relaxed) == 0)
      continue;
    std::vector<audio::AudioDevice> keys;
    if (devices) keys = devices();
    analytics::capture_event("audio_pipeline_health", audio_health_properties(*metrics, keys));
  }
}

std::vector<runtime::JoinHandle<void>> start_reporters(const server::ApiServer& server,
                                                       std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                       AudioDeviceKeySource audio_devices) {
  std::vector<runtime::JoinHandle<void>> started;
  if (counter) started.push_back(runtime::spawn("api-usage-reporter", api_usage_reporter(std::move(counter))));
  if (server.vision_metrics)
    started.push_back(runtime::spawn("vision-health-reporter", vision_health_reporter(server.vision_metrics)));
  if (server.audio_metrics)
    started.push_back(
        runtime::spawn("audio-health-reporter", audio_health_reporter(server.audio_metrics, std::move(audio_devices))));
  return started;
}

std::function<void(const server::ApiServer&, std::shared_ptr<std::atomic<std::uint64_t>>)> reporters_hook(
    AudioDeviceKeySource audio_devices) {
  return [audio_devices = std::move(audio_devices)](const server::ApiServer& server,
                                                    std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    // Detached: the reporters live as long as the runtime.
    for (auto& task : start_reporters(server, std::move(counter), audio_devices)) task.detach();
  };
}

namespace {
asio::awaitable<void> warm_hot_frames(std::shared_ptr<HotFrameCache> cache, std::shared_ptr<db::DatabaseManager> db) {
  co_await cache->warm_from_db(std::move(db));
}
}  // namespace

std::function<std::shared_ptr<HotFrameCache>()> new_hot_frame_cache_hook() {
  return [] { return std::make_shared<HotFrameCache>(); };
}

std::function<void(std::shared_ptr<HotFrameCache>, std::shared_ptr<db::DatabaseManager>)> warm_up_hook() {
  return [](std::shared_ptr<HotFrameCache> cache, std::shared_ptr<db::DatabaseManager> db) {
    if (!cache || !db) return;
    runtime::spawn("hot_frame_warm_up", warm_hot_frames(std::move(cache), std::move(db))).detach();
  };
}

}  // namespace vistrel::engine::middleware
