#include "vistrel/screen/metrics.hpp"

#include <algorithm>
#include <limits>

#include "vistrel/core/json_writer.hpp"

namespace vistrel::screen {
namespace {
std::uint64_t to_us(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - secs).count();
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000u + static_cast<std::uint64_t>(nanos / 1000);
}
}  // namespace

VisionPipelineMetrics::VisionPipelineMetrics(std::function<Clock::time_point()> now,
                                             std::function<std::chrono::system_clock::time_point()> wall_now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }),
      wall_now_(wall_now ? std::move(wall_now) : [] { return std::chrono::system_clock::now(); }),
      started_at_(now_()) {}

std::uint64_t VisionPipelineMetrics::wall_secs() const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(wall_now_().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

void VisionPipelineMetrics::record_capture_attempt() {
  last_capture_attempt_ts.store(wall_secs());
  capture_attempts.fetch_add(1);
}

void VisionPipelineMetrics::record_frame_written(std::chrono::nanoseconds duration) {
  const std::uint64_t before = frames_db_written.fetch_add(1);
  const std::uint64_t us = to_us(duration);
  total_db_latency_us.fetch_add(us);
  {
    std::lock_guard lk(ring_mu_);
    ring_[ring_next_] = us;
    ring_next_ = ring_next_ + 1 == kRingSize ? 0 : ring_next_ + 1;
    if (ring_count_ != std::numeric_limits<std::uint64_t>::max()) ++ring_count_;
  }
  last_db_write_ts.store(wall_secs());
  if (before == 0) {
    std::uint64_t expected = 0;
    first_frame_latency_us.compare_exchange_strong(expected, to_us(now_() - started_at_));
  }
}

void VisionPipelineMetrics::record_dedup_skip() {
  last_db_write_ts.store(wall_secs());
  dedup_skips.fetch_add(1);
}

VisionMetricsSnapshot VisionPipelineMetrics::snapshot() const {
  VisionMetricsSnapshot s;
  const auto up = now_() - started_at_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(up);
  s.uptime_secs = static_cast<double>(secs.count()) +
                  static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(up - secs).count()) / 1e9;
  s.frames_captured = frames_captured.load();
  s.frames_skipped = frames_skipped.load();
  s.ocr_completed = ocr_completed.load();
  s.ocr_cache_hits = ocr_cache_hits.load();
  s.ocr_cache_misses = ocr_cache_misses.load();
  s.avg_ocr_latency_ms = s.ocr_completed > 0 ? static_cast<double>(total_ocr_latency_us.load()) /
                                                   static_cast<double>(s.ocr_completed) / 1000.0
                                             : 0.0;
  s.frames_video_written = frames_video_written.load();
  s.frames_db_written = frames_db_written.load();
  s.frames_dropped = frames_dropped.load();

  double ring_mean = 0;
  {
    std::lock_guard lk(ring_mu_);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRingSize, ring_count_));
    if (n > 0) {
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += ring_[i];
      ring_mean = static_cast<double>(sum) / static_cast<double>(n) / 1000.0;
    }
  }
  if (ring_mean > 0) {
    s.avg_db_latency_ms = ring_mean;
  } else {
    const auto written = frames_db_written.load();
    s.avg_db_latency_ms =
        written > 0 ? static_cast<double>(total_db_latency_us.load()) / static_cast<double>(written) / 1000.0 : 0.0;
  }
  s.frame_drop_rate = s.frames_captured > 0
                          ? 1.0 - static_cast<double>(s.frames_db_written) / static_cast<double>(s.frames_captured)
                          : 0.0;
  s.capture_fps_actual = s.uptime_secs > 0 ? static_cast<double>(s.frames_captured) / s.uptime_secs : 0.0;
  const auto first = first_frame_latency_us.load();
  if (first != 0) s.time_to_first_frame_ms = static_cast<double>(first) / 1000.0;
  s.ocr_queue_depth = ocr_queue_depth.load();
  s.video_queue_depth = video_queue_depth.load();
  s.pipeline_stall_count = pipeline_stall_count.load();
  s.last_db_write_ts = last_db_write_ts.load();
  s.last_capture_attempt_ts = last_capture_attempt_ts.load();
  s.capture_attempts = capture_attempts.load();
  s.dedup_skips = dedup_skips.load();
  return s;
}

std::string vision_metrics_snapshot_json(const VisionMetricsSnapshot& s) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object()
      .member("uptime_secs", s.uptime_secs)
      .member("frames_captured", s.frames_captured)
      .member("frames_skipped", s.frames_skipped)
      .member("ocr_completed", s.ocr_completed)
      .member("ocr_cache_hits", s.ocr_cache_hits)
      .member("ocr_cache_misses", s.ocr_cache_misses)
      .member("avg_ocr_latency_ms", s.avg_ocr_latency_ms)
      .member("frames_video_written", s.frames_video_written)
      .member("frames_db_written", s.frames_db_written)
      .member("frames_dropped", s.frames_dropped)
      .member("avg_db_latency_ms", s.avg_db_latency_ms)
      .member("frame_drop_rate", s.frame_drop_rate)
      .member("capture_fps_actual", s.capture_fps_actual)
      .member("time_to_first_frame_ms", s.time_to_first_frame_ms)
      .member("ocr_queue_depth", s.ocr_queue_depth)
      .member("video_queue_depth", s.video_queue_depth)
      .member("pipeline_stall_count", s.pipeline_stall_count)
      .member("last_db_write_ts", s.last_db_write_ts)
      .member("last_capture_attempt_ts", s.last_capture_attempt_ts)
      .member("capture_attempts", s.capture_attempts)
      .member("dedup_skips", s.dedup_skips)
      .end_object();
  return out;
}

}  // namespace vistrel::screen
