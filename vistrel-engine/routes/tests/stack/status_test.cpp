// Display lists, screen status and pipeline counters over HTTP, on the scripted screen platform.
#include "vistrel/audio/metrics.hpp"
#include "vistrel/sck_capture/scripted.hpp"
#include "vistrel/screen/metrics.hpp"
#include "vistrel/screen/monitor.hpp"

#include "../route_harness.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using nlohmann::json;
using routes::test::ServerHarness;
using routes::test::utc_form;

namespace {

class StatusRoutes : public ::testing::Test {
 protected:
  void use(json script) {
    sck_capture::set_platform(std::make_shared<sck_capture::ScriptedPlatform>(std::move(script), "."));
    screen::detail::reset_backend_choice();
    screen::invalidate_shareable_content_cache();
  }
  void TearDown() override {
    sck_capture::set_platform(nullptr);
    screen::detail::reset_backend_choice();
  }
  static json display(std::uint32_t id, double x, double y, std::uint32_t w, std::uint32_t h) {
    return {{"id", id}, {"frame", {x, y, w, h}}, {"width", w}, {"height", h}};
  }
  ServerHarness h;
};

}  // namespace

TEST_F(StatusRoutes, TwoDisplaysOneLeftOfTheMain) {
  use({{"product_version", "14.1"},
       {"content", {{"displays", {display(1, 0, 0, 2560, 1440), display(2, -1920, 0, 1920, 1080)}}}},
       {"display_state", {{"1", {{"main", true}}}}}});
  auto r = h.get(utc_form("/vision/list"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            R"([{"id":1,"stable_id":"Display 1_2560x1440_0,0","name":"Display 1","width":2560,"height":1440,)"
            R"("is_default":true},{"id":2,"stable_id":"Display 2_1920x1080_-1920,0","name":"Display 2","width":1920,)"
            R"("height":1080,"is_default":false}])");
  r = h.get(utc_form("/vision/status"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"monitor_count":2,"monitor_ids":[1,2],"status":"ok"})");
}

TEST_F(StatusRoutes, FailuresAreTheStatusMember) {
  struct Case {
    json script;
    std::string status_body;
  };
  const std::vector<Case> cases = {
      {{{"product_version", "14.0"}, {"fetches", {{{"error", "Screen recording is off"}}}}},
       R"({"message":"Screen recording permission not granted. Grant access in System Settings > Privacy & Security > )"
       R"(Screen Recording","status":"permission_denied"})"},
      {{{"product_version", "14.0"}, {"content", {{"displays", json::array()}}}},
       R"({"message":"No monitors found","status":"no_monitors"})"},
      {{{"product_version", "11.0"}, {"active_displays", {{"error", "No monitors attached"}}}},
       R"({"message":"No monitors attached","status":"error"})"},
  };
  for (const auto& c : cases) {
    use(c.script);
    auto r = h.get(utc_form("/vision/status"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.status_body);
    use(c.script);
    r = h.get(utc_form("/vision/list"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"No monitors found"})");
  }
}

TEST_F(StatusRoutes, PipelineCounters) {
  // No capture pipeline: the counters of a fresh one, in their order.
  auto r = h.get(utc_form("/vision/metrics"));
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "uptime_secs",          "frames_captured",        "frames_skipped",          "ocr_completed",
                "ocr_cache_hits",       "ocr_cache_misses",       "avg_ocr_latency_ms",      "frames_video_written",
                "frames_db_written",    "frames_dropped",         "avg_db_latency_ms",       "frame_drop_rate",
                "capture_fps_actual",   "time_to_first_frame_ms", "ocr_queue_depth",         "video_queue_depth",
                "pipeline_stall_count", "last_db_write_ts",       "last_capture_attempt_ts", "capture_attempts",
                "dedup_skips"}));
  EXPECT_TRUE(j["time_to_first_frame_ms"].is_null());
  EXPECT_EQ(j["last_db_write_ts"], 0);
  EXPECT_EQ(j["frame_drop_rate"], 0);

  r = h.get(utc_form("/audio/metrics"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"audio metrics unavailable: no audio pipeline in this build"})");
}

TEST(StatusRoutesShared, VisionMetricsReadTheSharedCounters) {
  auto metrics = std::make_shared<screen::VisionPipelineMetrics>();
  ServerHarness h([&](server::ApiServer& s) { s.vision_metrics = metrics; });
  metrics->record_dedup_skip();
  metrics->record_dedup_skip();
  auto j = h.get("/vision/metrics").json();
  EXPECT_EQ(j["dedup_skips"], 2);
}

TEST(StatusRoutesShared, AudioMetricsServeTheSharedSnapshot) {
  auto metrics = std::make_shared<audio::AudioMetrics>();
  ServerHarness h([&](server::ApiServer& s) { s.audio_metrics = metrics; });
  metrics->chunks_sent += 4;
  metrics->vad_passed += 1;
  metrics->vad_rejected += 3;
  metrics->record_db_insert(9);
  auto r = h.get(utc_form("/audio/metrics"));  // the local-time layer would sort the keys
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto j = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(j.size(), 25u);
  EXPECT_EQ(j.begin().key(), "uptime_secs");
  EXPECT_EQ(j["chunks_sent"], 4);
  EXPECT_EQ(j["vad_passthrough_rate"], 0.25);
  EXPECT_EQ(j["total_words"], 9);
  EXPECT_GT(j["last_db_write_ts"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(std::prev(j.end()).key(), "last_transcription_attempt_ts");
}
