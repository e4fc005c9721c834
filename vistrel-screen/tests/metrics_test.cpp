#include "vistrel/screen/metrics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/runtime/virtual_clock.hpp"

using namespace vistrel::screen;
using namespace std::chrono_literals;

namespace {
struct Fixture {
  vistrel::runtime::VirtualClock clock;
  VisionPipelineMetrics m{[this] { return clock.now(); }, [this] { return clock.system_now(); }};
};
}  // namespace

TEST(VisionMetrics, FreshSnapshot) {
  Fixture f;
  const auto s = f.m.snapshot();
  EXPECT_EQ(s.frames_captured, 0u);
  EXPECT_EQ(s.avg_ocr_latency_ms, 0.0);
  EXPECT_EQ(s.avg_db_latency_ms, 0.0);
  EXPECT_EQ(s.frame_drop_rate, 0.0);
  EXPECT_EQ(s.capture_fps_actual, 0.0);
  EXPECT_EQ(s.time_to_first_frame_ms, std::nullopt);
}

TEST(VisionMetrics, FirstFrameAndRing) {
  Fixture f;
  f.clock.advance(1500ms);
  f.m.frames_captured.fetch_add(1);
  f.m.record_frame_written(12ms);
  auto s = f.m.snapshot();
  EXPECT_EQ(s.frames_db_written, 1u);
  EXPECT_DOUBLE_EQ(s.avg_db_latency_ms, 12.0);
  EXPECT_EQ(s.time_to_first_frame_ms, 1500.0);
  EXPECT_EQ(s.last_db_write_ts,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(f.clock.system_now().time_since_epoch()).count()));
  f.clock.advance(1s);
  f.m.record_frame_written(20ms);
  EXPECT_EQ(f.m.snapshot().time_to_first_frame_ms, 1500.0);  // only the first write sets it

  Fixture g;
  for (int i = 0; i < 250; ++i) g.m.record_frame_written(std::chrono::milliseconds(i < 50 ? 1000 : 10));
  s = g.m.snapshot();
  EXPECT_DOUBLE_EQ(s.avg_db_latency_ms, 10.0);  // the last 200 only
  EXPECT_EQ(g.m.total_db_latency_us.load(), 50u * 1'000'000 + 200u * 10'000);
}

TEST(VisionMetrics, ZeroDurationsFallBackToTheLongRunAverage) {
  Fixture f;
  f.m.record_frame_written(0ns);
  f.m.record_frame_written(999ns);  // below a microsecond
  EXPECT_EQ(f.m.snapshot().avg_db_latency_ms, 0.0);
}

TEST(VisionMetrics, RatesAndDedup) {
  Fixture f;
  f.m.frames_captured.store(10);
  for (int i = 0; i < 8; ++i) f.m.record_frame_written(1ms);
  f.clock.advance(4s);
  auto s = f.m.snapshot();
  EXPECT_DOUBLE_EQ(s.frame_drop_rate, 0.2);
  EXPECT_DOUBLE_EQ(s.capture_fps_actual, 2.5);
  EXPECT_DOUBLE_EQ(s.uptime_secs, 4.0);

  const auto before = s.last_db_write_ts;
  f.clock.advance(10s);
  f.m.record_dedup_skip();
  f.m.record_capture_attempt();
  s = f.m.snapshot();
  EXPECT_EQ(s.frames_db_written, 8u);
  EXPECT_EQ(s.dedup_skips, 1u);
  EXPECT_EQ(s.last_db_write_ts, before + 14);
  EXPECT_EQ(s.capture_attempts, 1u);
  EXPECT_EQ(s.last_capture_attempt_ts, s.last_db_write_ts);
}

TEST(VisionMetrics, SnapshotJsonKeyOrder) {
  Fixture f;
  const std::string text = vision_metrics_snapshot_json(f.m.snapshot());
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "uptime_secs",          "frames_captured",        "frames_skipped",          "ocr_completed",
      "ocr_cache_hits",       "ocr_cache_misses",       "avg_ocr_latency_ms",      "frames_video_written",
      "frames_db_written",    "frames_dropped",         "avg_db_latency_ms",       "frame_drop_rate",
      "capture_fps_actual",   "time_to_first_frame_ms", "ocr_queue_depth",         "video_queue_depth",
      "pipeline_stall_count", "last_db_write_ts",       "last_capture_attempt_ts", "capture_attempts",
      "dedup_skips"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(j["time_to_first_frame_ms"].is_null());
  EXPECT_NE(text.find("\"time_to_first_frame_ms\":null"), std::string::npos);
}
