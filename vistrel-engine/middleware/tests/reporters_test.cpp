// The usage and vision reporters on the virtual clock, with analytics recorded.
#include "vistrel/engine/middleware/reporters.hpp"

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/screen/metrics.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace vistrel::engine::middleware {
namespace {

std::shared_ptr<runtime::VirtualClock> vclock() {
  static auto c = std::make_shared<runtime::VirtualClock>();
  return c;
}
runtime::Runtime& rt() {
  static std::unique_ptr<runtime::Runtime> r = [] {
    auto x = runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 1, .clock = vclock()});
    if (!x) std::abort();
    return std::move(*x);
  }();
  return *r;
}

struct Recorded {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::size_t size() {
    std::lock_guard lk(mu);
    return events.size();
  }
};

class Reporters : public ::testing::Test {
 protected:
  void SetUp() override {
    analytics::set_enabled(true);
    analytics::set_sink([r = rec_](std::string_view name, const nlohmann::json& p) {
      std::lock_guard lk(r->mu);
      r->events.emplace_back(std::string(name), p);
    });
  }
  void TearDown() override {
    analytics::set_sink({});
    analytics::set_enabled(false);
  }
  // Lets the reporter reach its next sleep.
  void settle(std::size_t timers) { ASSERT_TRUE(vclock()->wait_for_timers(timers)); }
  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
};

TEST_F(Reporters, ApiUsageSendsNonZeroCountsAndStartsAgainFromZero) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(3);
  const auto before = vclock()->pending_timers();
  auto task = rt().spawn("usage", api_usage_reporter(counter));
  settle(before + 1);  // the first tick came at once
  ASSERT_EQ(rec_->size(), 1u);
  EXPECT_EQ(rec_->events[0].first, "api_usage_5min");
  EXPECT_EQ(rec_->events[0].second, (nlohmann::json{{"request_count", 3}}));
  vclock()->advance(std::chrono::seconds(300));  // nothing counted meanwhile: no event
  settle(before + 1);
  EXPECT_EQ(rec_->size(), 1u);
  counter->fetch_add(7);
  vclock()->advance(std::chrono::seconds(300));
  settle(before + 1);
  ASSERT_EQ(rec_->size(), 2u);
  EXPECT_EQ(rec_->events[1].second["request_count"], 7);
  EXPECT_EQ(counter->load(), 0u);
  task.abort();
}

TEST_F(Reporters, AnalyticsOffDropsButTheCounterIsStillCleared) {
  analytics::set_enabled(false);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(5);
  const auto before = vclock()->pending_timers();
  auto task = rt().spawn("usage-off", api_usage_reporter(counter));
  settle(before + 1);
  EXPECT_EQ(rec_->size(), 0u);
  EXPECT_EQ(counter->load(), 0u);
  task.abort();
}

TEST_F(Reporters, VisionSkipsWithoutFramesAndSendsNullFirstFrameTime) {
  auto metrics = std::make_shared<screen::VisionPipelineMetrics>();
  const auto before = vclock()->pending_timers();
  auto task = rt().spawn("vision", vision_health_reporter(metrics));
  settle(before + 1);
  EXPECT_EQ(rec_->size(), 0u);
  metrics->frames_captured = 4;
  vclock()->advance(std::chrono::seconds(60));
  settle(before + 1);
  ASSERT_EQ(rec_->size(), 1u);
  const auto& p = rec_->events[0].second;
  EXPECT_EQ(rec_->events[0].first, "vision_pipeline_health");
  EXPECT_EQ(p.size(), 17u);
  EXPECT_EQ(p["frames_captured"], 4);
  EXPECT_TRUE(p["time_to_first_frame_ms"].is_null());
  for (const char* k : {"uptime_secs", "frames_skipped", "ocr_completed", "ocr_cache_hits", "ocr_cache_misses",
                        "avg_ocr_latency_ms", "frames_video_written", "frames_db_written", "frames_dropped",
                        "avg_db_latency_ms", "frame_drop_rate", "capture_fps_actual", "ocr_queue_depth",
                        "video_queue_depth", "pipeline_stall_count"})
    EXPECT_TRUE(p.contains(k)) << k;
  task.abort();
}

}  // namespace
}  // namespace vistrel::engine::middleware
