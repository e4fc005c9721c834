#pragma once
// Shared counters of the audio road (recording tasks, audio and transcription handlers) and
// their served snapshot. Writers update the public atomics directly with relaxed adds/stores.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "vistrel/runtime/clock.hpp"

namespace vistrel::audio {

// Members in their served order (also the order of the JSON keys).
struct AudioMetricsSnapshot {
  double uptime_secs = 0;
  std::uint64_t chunks_sent = 0;
  std::uint64_t chunks_channel_full = 0;
  std::uint64_t stream_timeouts = 0;
  std::uint64_t chunks_received = 0;
  std::uint64_t process_errors = 0;
  std::uint64_t vad_passed = 0;
  std::uint64_t vad_rejected = 0;
  double avg_speech_ratio = 0;
  std::uint64_t transcriptions_completed = 0;
  std::uint64_t transcriptions_empty = 0;
  std::uint64_t transcription_errors = 0;
  std::uint64_t db_inserted = 0;
  std::uint64_t db_duplicates_blocked = 0;
  std::uint64_t db_overlaps_trimmed = 0;
  std::uint64_t total_words = 0;
  std::uint64_t segments_deferred = 0;
  std::uint64_t segments_batch_processed = 0;
  std::uint64_t batch_pause_events = 0;
  std::uint64_t batch_resume_events = 0;
  double vad_passthrough_rate = 0;
  double words_per_minute = 0;
  double audio_level_rms = 0;
  std::uint64_t last_db_write_ts = 0;               // unix seconds, 0 before the first insert
  std::uint64_t last_transcription_attempt_ts = 0;  // unix seconds, 0 before the first result
};

// One compact JSON object, keys in member order.
std::string audio_metrics_snapshot_json(const AudioMetricsSnapshot& s);

// A level as stored: RMS of the buffer (double precision), clamped to 1.0, × 10 000, truncated.
std::uint64_t audio_level_of(std::span<const float> samples);
// A segment's speech ratio (0 … 1) as added to speech_ratio_sum_milli: × 1000 in float, truncated.
std::uint64_t speech_ratio_milli(float ratio);

class AudioMetrics {
 public:
  static constexpr double kLevelScale = 10'000.0;

  // `clock` gives the start instant, the uptime and the wall-clock time stamps (real by default).
  explicit AudioMetrics(std::shared_ptr<runtime::Clock> clock = nullptr);
  static std::shared_ptr<AudioMetrics> create(std::shared_ptr<runtime::Clock> clock = nullptr) {
    return std::make_shared<AudioMetrics>(std::move(clock));
  }

  // Every field read once, no lock taken (not a consistent cut).
  AudioMetricsSnapshot snapshot() const;
  // Device text -> latest level (0 … 1).
  std::map<std::string, double> device_levels() const;
  // One transcription row inserted: counts it, adds its words, stamps last_db_write_ts.
  void record_db_insert(std::uint64_t words);
  // One buffer received from a device (`device_key` in its "<name> (input)" form): its level goes
  // to the audio level and to the device's entry. An empty buffer carries no level and changes
  // nothing.
  void record_level(std::string_view device_key, std::span<const float> samples);

  std::atomic<std::uint64_t> chunks_sent{0};
  std::atomic<std::uint64_t> chunks_channel_full{0};
  std::atomic<std::uint64_t> stream_timeouts{0};
  std::atomic<std::uint64_t> vad_passed{0};
  std::atomic<std::uint64_t> vad_rejected{0};
  std::atomic<std::uint64_t> speech_ratio_sum_milli{0};
  std::atomic<std::uint64_t> transcriptions_completed{0};
  std::atomic<std::uint64_t> transcriptions_empty{0};
  std::atomic<std::uint64_t> transcription_errors{0};
  std::atomic<std::uint64_t> db_inserted{0};
  std::atomic<std::uint64_t> db_duplicates_blocked{0};
  std::atomic<std::uint64_t> db_overlaps_trimmed{0};
  std::atomic<std::uint64_t> total_words{0};
  std::atomic<std::uint64_t> segments_deferred{0};
  std::atomic<std::uint64_t> segments_batch_processed{0};
  std::atomic<std::uint64_t> batch_pause_events{0};
  std::atomic<std::uint64_t> batch_resume_events{0};
  std::atomic<std::uint64_t> chunks_received{0};
  std::atomic<std::uint64_t> process_errors{0};
  std::atomic<std::uint64_t> audio_level{0};  // RMS × 10 000 of the latest buffer of any device
  std::atomic<std::uint64_t> last_db_write_ts{0};
  std::atomic<std::uint64_t> last_transcription_attempt_ts{0};

  // Whole seconds since the Unix epoch on this record's clock (0 for a clock before the epoch).
  std::uint64_t unix_secs_now() const;

 private:
  std::shared_ptr<runtime::Clock> clock_;
  runtime::Instant started_;
  mutable std::shared_mutex levels_mu_;
  std::map<std::string, std::uint64_t, std::less<>> levels_;
};

}  // namespace vistrel::audio
