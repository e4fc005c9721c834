#include "vistrel/audio/metrics.hpp"

#include <chrono>
#include <cmath>
#include <mutex>

#include "vistrel/core/json_writer.hpp"

namespace vistrel::audio {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;

double ratio(std::uint64_t num, std::uint64_t den) {
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}
}  // namespace

std::uint64_t audio_level_of(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
  double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  if (std::isnan(rms)) return 0;  // a NaN sample says nothing about the level
  if (rms > 1.0) rms = 1.0;
  return static_cast<std::uint64_t>(rms * AudioMetrics::kLevelScale);
}

std::uint64_t speech_ratio_milli(float ratio) {
  const float milli = ratio * 1000.0f;
  if (!(milli > 0.0f)) return 0;  // also NaN
  return static_cast<std::uint64_t>(std::fmin(milli, 1000.0f));
}

AudioMetrics::AudioMetrics(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : runtime::real_clock()), started_(clock_->now()) {}

std::uint64_t AudioMetrics::unix_secs_now() const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->system_now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

AudioMetricsSnapshot AudioMetrics::snapshot() const {
  AudioMetricsSnapshot s;
  const auto up = clock_->now() - started_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(up);
  s.uptime_secs = static_cast<double>(secs.count()) +
                  static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(up - secs).count()) / 1e9;
  s.chunks_sent = chunks_sent.load(kRelaxed);
  s.chunks_channel_full = chunks_channel_full.load(kRelaxed);
  s.stream_timeouts = stream_timeouts.load(kRelaxed);
  s.chunks_received = chunks_received.load(kRelaxed);
  s.process_errors = process_errors.load(kRelaxed);
  s.vad_passed = vad_passed.load(kRelaxed);
  s.vad_rejected = vad_rejected.load(kRelaxed);
  const std::uint64_t ratio_sum = speech_ratio_sum_milli.load(kRelaxed);
  s.transcriptions_completed = transcriptions_completed.load(kRelaxed);
  s.transcriptions_empty = transcriptions_empty.load(kRelaxed);
  s.transcription_errors = transcription_errors.load(kRelaxed);
  s.db_inserted = db_inserted.load(kRelaxed);
  s.db_duplicates_blocked = db_duplicates_blocked.load(kRelaxed);
  s.db_overlaps_trimmed = db_overlaps_trimmed.load(kRelaxed);
  s.total_words = total_words.load(kRelaxed);
  s.segments_deferred = segments_deferred.load(kRelaxed);
  s.segments_batch_processed = segments_batch_processed.load(kRelaxed);
  s.batch_pause_events = batch_pause_events.load(kRelaxed);
  s.batch_resume_events = batch_resume_events.load(kRelaxed);
  const std::uint64_t level = audio_level.load(kRelaxed);
  s.last_db_write_ts = last_db_write_ts.load(kRelaxed);
  s.last_transcription_attempt_ts = last_transcription_attempt_ts.load(kRelaxed);

  const std::uint64_t decided = s.vad_passed + s.vad_rejected;
  s.avg_speech_ratio = ratio(ratio_sum, decided) / 1000.0;
  s.vad_passthrough_rate = ratio(s.vad_passed, decided);
  s.words_per_minute = s.uptime_secs > 60.0 ? static_cast<double>(s.total_words) / (s.uptime_secs / 60.0) : 0.0;
  s.audio_level_rms = static_cast<double>(level) / kLevelScale;
  return s;
}

std::map<std::string, double> AudioMetrics::device_levels() const {
  std::map<std::string, double> out;
  std::shared_lock lk(levels_mu_);
  for (const auto& [key, level] : levels_) out.emplace(key, static_cast<double>(level) / kLevelScale);
  return out;
}

void AudioMetrics::record_db_insert(std::uint64_t words) {
  db_inserted.fetch_add(1, kRelaxed);
  total_words.fetch_add(words, kRelaxed);
  last_db_write_ts.store(unix_secs_now(), kRelaxed);
}

void AudioMetrics::record_level(std::string_view device_key, std::span<const float> samples) {
  if (samples.empty()) return;
  const std::uint64_t level = audio_level_of(samples);
  audio_level.store(level, kRelaxed);
  std::unique_lock lk(levels_mu_);
  if (auto it = levels_.find(device_key); it != levels_.end()) {
    it->second = level;
  } else {
    levels_.emplace(std::string(device_key), level);
  }
}

std::string audio_metrics_snapshot_json(const AudioMetricsSnapshot& s) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object()
      .member("uptime_secs", s.uptime_secs)
      .member("chunks_sent", s.chunks_sent)
      .member("chunks_channel_full", s.chunks_channel_full)
      .member("stream_timeouts", s.stream_timeouts)
      .member("chunks_received", s.chunks_received)
      .member("process_errors", s.process_errors)
      .member("vad_passed", s.vad_passed)
      .member("vad_rejected", s.vad_rejected)
      .member("avg_speech_ratio", s.avg_speech_ratio)
      .member("transcriptions_completed", s.transcriptions_completed)
      .member("transcriptions_empty", s.transcriptions_empty)
      .member("transcription_errors", s.transcription_errors)
      .member("db_inserted", s.db_inserted)
      .member("db_duplicates_blocked", s.db_duplicates_blocked)
      .member("db_overlaps_trimmed", s.db_overlaps_trimmed)
      .member("total_words", s.total_words)
      .member("segments_deferred", s.segments_deferred)
      .member("segments_batch_processed", s.segments_batch_processed)
      .member("batch_pause_events", s.batch_pause_events)
      .member("batch_resume_events", s.batch_resume_events)
      .member("vad_passthrough_rate", s.vad_passthrough_rate)
      .member("words_per_minute", s.words_per_minute)
      .member("audio_level_rms", s.audio_level_rms)
      .member("last_db_write_ts", s.last_db_write_ts)
      .member("last_transcription_attempt_ts", s.last_transcription_attempt_ts)
      .end_object();
  return out;
}

}  // namespace vistrel::audio
