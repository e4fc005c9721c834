#pragma once
// Shared counters of the screen capture pipeline and their snapshot.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vistrel::screen {

struct VisionMetricsSnapshot {
  double uptime_secs = 0;
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_skipped = 0;
  std::uint64_t ocr_completed = 0;
  std::uint64_t ocr_cache_hits = 0;
  std::uint64_t ocr_cache_misses = 0;
  double avg_ocr_latency_ms = 0;
  std::uint64_t frames_video_written = 0;
  std::uint64_t frames_db_written = 0;
  std::uint64_t frames_dropped = 0;
  double avg_db_latency_ms = 0;
  double frame_drop_rate = 0;
  double capture_fps_actual = 0;
  std::optional<double> time_to_first_frame_ms;
  std::uint64_t ocr_queue_depth = 0;
  std::uint64_t video_queue_depth = 0;
  std::uint64_t pipeline_stall_count = 0;
  std::uint64_t last_db_write_ts = 0;
  std::uint64_t last_capture_attempt_ts = 0;
  std::uint64_t capture_attempts = 0;
  std::uint64_t dedup_skips = 0;
};

// The snapshot as a JSON object, keys in field order (null time_to_first_frame_ms when absent).
std::string vision_metrics_snapshot_json(const VisionMetricsSnapshot& s);

class VisionPipelineMetrics {
 public:
  static constexpr std::size_t kRingSize = 200;
  using Clock = std::chrono::steady_clock;

  // `now`/`wall_now` may be replaced for tests; they default to the real clocks.
  explicit VisionPipelineMetrics(std::function<Clock::time_point()> now = {},
                                 std::function<std::chrono::system_clock::time_point()> wall_now = {});
  static std::shared_ptr<VisionPipelineMetrics> create() { return std::make_shared<VisionPipelineMetrics>(); }

  void record_capture_attempt();
  void record_frame_written(std::chrono::nanoseconds duration);
  void record_dedup_skip();
  VisionMetricsSnapshot snapshot() const;

  std::atomic<std::uint64_t> frames_captured{0};
  std::atomic<std::uint64_t> frames_skipped{0};
  std::atomic<std::uint64_t> ocr_completed{0};
  std::atomic<std::uint64_t> ocr_cache_hits{0};
  std::atomic<std::uint64_t> ocr_cache_misses{0};
  std::atomic<std::uint64_t> total_ocr_latency_us{0};
  std::atomic<std::uint64_t> frames_video_written{0};
  std::atomic<std::uint64_t> frames_db_written{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  std::atomic<std::uint64_t> total_db_latency_us{0};
  std::atomic<std::uint64_t> first_frame_latency_us{0};
  std::atomic<std::uint64_t> ocr_queue_depth{0};
  std::atomic<std::uint64_t> video_queue_depth{0};
  std::atomic<std::uint64_t> pipeline_stall_count{0};
  std::atomic<std::uint64_t> last_db_write_ts{0};
  std::atomic<std::uint64_t> last_capture_attempt_ts{0};
  std::atomic<std::uint64_t> capture_attempts{0};
  std::atomic<std::uint64_t> dedup_skips{0};

 private:
  std::uint64_t wall_secs() const;

  mutable std::mutex ring_mu_;
  std::array<std::uint64_t, kRingSize> ring_{};
  std::size_t ring_next_ = 0;
  std::uint64_t ring_count_ = 0;
  std::function<Clock::time_point()> now_;
  std::function<std::chrono::system_clock::time_point()> wall_now_;
  Clock::time_point started_at_;
};

}  // namespace vistrel::screen
