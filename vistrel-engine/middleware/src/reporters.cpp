#include "vistrel/engine/middleware/reporters.hpp"

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/screen/metrics.hpp"

#include <cmath>
#include <mutex>

namespace vistrel::engine::middleware {

namespace asio = boost::asio;

asio::awaitable<void> api_usage_reporter(std::shared_ptr<std::atomic<std::uint64_t>> counter, runtime::Duration period) {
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
    auto props = vision_health_properties(*metrics);
    if (props["frames_captured"].get<std::uint64_t>() == 0) continue;
    analytics::capture_event("vision_pipeline_health", std::move(props));
  }
}

std::function<void(const server::ApiServer&, std::shared_ptr<std::atomic<std::uint64_t>>)> reporters_hook() {
  return [](const server::ApiServer&, std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    if (!counter) return;
    // Detached: the reporter lives as long as the runtime.
    (void)runtime::spawn("api-usage-reporter", api_usage_reporter(std::move(counter)));
  };
}

}  // namespace vistrel::engine::middleware
