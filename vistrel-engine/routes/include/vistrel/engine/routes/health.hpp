#pragma once
// The health report: one look at every recording component, a status for screen and audio
// capture, an overall verdict with advice. Never fails and never hangs: the one query is cached
// for 30 s and bounded by 750 ms, the meeting-detector wait by 500 ms.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/a11y/tree/metrics.hpp"
#include "vistrel/audio/metrics.hpp"

namespace vistrel::engine::server {
struct AppState;
}

namespace vistrel::engine::routes::health {

struct PipelineHealthInfo {
  double uptime_secs = 0;
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_db_written = 0;
  std::uint64_t frames_dropped = 0;
  double frame_drop_rate = 0;
  double capture_fps_actual = 0;
  double avg_ocr_latency_ms = 0;
  double avg_db_latency_ms = 0;
  std::uint64_t ocr_queue_depth = 0;
  std::uint64_t video_queue_depth = 0;
  std::optional<double> time_to_first_frame_ms;
  std::uint64_t pipeline_stall_count = 0;
  double ocr_cache_hit_rate = 0;
};

struct AudioPipelineHealthInfo {
  double uptime_secs = 0;
  std::uint64_t chunks_sent = 0;
  std::uint64_t chunks_channel_full = 0;
  std::uint64_t stream_timeouts = 0;
  std::uint64_t vad_passed = 0;
  std::uint64_t vad_rejected = 0;
  double vad_passthrough_rate = 0;
  double avg_speech_ratio = 0;
  std::uint64_t transcriptions_completed = 0;
  std::uint64_t transcriptions_empty = 0;
  std::uint64_t transcription_errors = 0;
  std::uint64_t db_inserted = 0;
  std::uint64_t total_words = 0;
  double words_per_minute = 0;
  std::uint64_t chunks_received = 0;
  std::uint64_t process_errors = 0;
  double audio_level_rms = 0;
  std::optional<std::map<std::string, double>> per_device_audio_level_rms;
  std::vector<std::string> audio_devices;
  std::string transcription_mode;  // "batch" or "realtime"
  bool transcription_paused = false;
  std::optional<std::uint64_t> segments_deferred;
  std::optional<std::uint64_t> segments_batch_processed;
  std::optional<std::string> batch_paused_reason;
  std::optional<std::int64_t> pending_transcription_segments;
  std::optional<std::string> oldest_pending_transcription_at;
  std::optional<bool> meeting_detected;
  std::optional<std::string> meeting_app;
};

struct UiRecorderStatus {
  bool configured = false;
  bool running = false;
  std::string mode;  // "off", "full" or "reduced"
  bool clipboard_capture = false;
  bool input_tap_running = false;
  bool app_events_running = false;
  std::uint64_t events_inserted = 0;
  std::optional<std::string> last_event_at;
};

struct PoolHealthInfo {
  std::uint64_t read_pool_size = 0;
  std::uint64_t read_pool_idle = 0;
  std::uint64_t write_pool_size = 0;
  std::uint64_t write_pool_idle = 0;
};

struct HealthCheckResponse {
  std::string status;
  std::uint16_t status_code = 200;
  std::optional<std::string> last_frame_timestamp;
  std::optional<std::string> last_audio_timestamp;
  std::string frame_status;
  std::string audio_status;
  std::string message;
  std::optional<std::string> verbose_instructions;
  std::optional<std::string> device_status_details;
  std::optional<std::vector<std::string>> monitors;       // left out when absent
  std::optional<PipelineHealthInfo> pipeline;             // left out when absent
  std::optional<AudioPipelineHealthInfo> audio_pipeline;  // left out when absent
  std::optional<a11y::TreeWalkerSnapshot> accessibility;  // left out when absent
  std::optional<UiRecorderStatus> ui_recorder;            // left out when absent
  std::optional<PoolHealthInfo> pool_stats;               // left out only in the time-out snapshot
  bool vision_db_write_stalled = false;
  bool audio_db_write_stalled = false;
  bool drm_content_paused = false;
  bool schedule_paused = false;
  std::optional<std::string> hostname;  // left out when absent
  std::optional<std::string> version;   // left out only in the time-out snapshot
};

struct MonitorInfo {
  std::uint32_t id = 0;
  std::string stable_id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_default = false;
};

void write_json(std::string& out, const PipelineHealthInfo& v);
void write_json(std::string& out, const AudioPipelineHealthInfo& v);
void write_json(std::string& out, const UiRecorderStatus& v);
void write_json(std::string& out, const PoolHealthInfo& v);
void write_json(std::string& out, const HealthCheckResponse& v);
void write_json(std::string& out, const MonitorInfo& v);

// The entry of one monitor of the monitor list: the found monitor's facts, or an "unknown_<id>"
// placeholder when the lookup found nothing.
struct MonitorFacts {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool is_default = false;
};
MonitorInfo monitor_info_for_id(std::uint32_t id, const std::optional<MonitorFacts>& found);

// ---- audio inputs ----

// The audio pipeline's counters as its metrics snapshot gives them.
using AudioMetricsSnapshot = audio::AudioMetricsSnapshot;

struct HealthAudioDevice {
  std::string name;
  bool is_input = true;
};

// What the report reads of audio capture; the audio manager implements it. No source means
// audio capture is disabled.
class HealthAudioSource {
 public:
  virtual ~HealthAudioSource() = default;
  // The devices being recorded, in the manager's order.
  virtual std::vector<HealthAudioDevice> devices() = 0;
  virtual AudioMetricsSnapshot metrics() = 0;
  // Level per device key; absent when unavailable.
  virtual std::optional<std::map<std::string, double>> device_levels() = 0;
  // Unix time of a device's last audio ("<name> (input)" / "<name> (output)").
  virtual std::optional<std::uint64_t> last_audio_activity(const std::string& device_key) = 0;
  // Unix time audio tracking started.
  virtual std::uint64_t tracking_start_time() = 0;
  virtual bool transcription_paused() = 0;
  // The meeting detector's in-meeting flag (may wait on the manager's lock); absent when no
  // detector is configured.
  virtual boost::asio::awaitable<std::optional<bool>> meeting_in_progress() = 0;
};

// ---- process-wide state of the report ----

struct BacklogResult {
  std::int64_t count = 0;
  std::optional<std::string> oldest_timestamp;  // UTC RFC 3339
};

struct HealthReportState {
  // The backlog query's last result (present or absent), kept 30 s after refreshed_at.
  std::shared_mutex backlog_mutex;
  std::int64_t backlog_refreshed_at = 0;  // unix seconds
  std::optional<BacklogResult> backlog;
  // Last times the rate-limited warnings were logged.
  std::atomic<std::int64_t> last_vision_stall_warn{0};
  std::atomic<std::int64_t> last_vision_threshold_warn{0};
  std::atomic<std::int64_t> last_audio_stall_warn{0};
};
// Created on first use, lives for the process.
HealthReportState& audio_backlog_cache();

struct HealthInputs {
  std::shared_ptr<HealthAudioSource> audio;
  // The tree walker's latest snapshot; absent before the first.
  std::function<std::optional<a11y::TreeWalkerSnapshot>()> tree_walker;
  // Defaults: the operating system's host name, the process-wide state, the screen layer's
  // last monitor list.
  std::function<std::optional<std::string>()> hostname;
  HealthReportState* report_state = nullptr;
  std::function<std::vector<std::string>()> monitors;
};

boost::asio::awaitable<HealthCheckResponse> build_health_snapshot(std::shared_ptr<server::AppState> state,
                                                                  HealthInputs inputs);

// The backlog statement, exactly as run (310 bytes).
extern const std::string_view kAudioBacklogSql;

}  // namespace vistrel::engine::routes::health
