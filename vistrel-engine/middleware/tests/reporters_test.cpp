// The usage, vision and audio reporters on the virtual clock, with analytics recorded; the
// builder's reporter and hot frame cache hooks.
#include "vistrel/engine/middleware/reporters.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/metrics.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/screen/metrics.hpp"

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
  void clear() {
    std::lock_guard lk(mu);
    events.clear();
  }
  std::multiset<std::string> names() {
    std::lock_guard lk(mu);
    std::multiset<std::string> out;
    for (const auto& e : events) out.insert(e.first);
    return out;
  }
};

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

boost::asio::awaitable<std::vector<runtime::JoinHandle<void>>> start_on_runtime(server::ApiServer s, Counter counter,
                                                                                AudioDeviceKeySource devices) {
  co_return start_reporters(s, std::move(counter), std::move(devices));
}
boost::asio::awaitable<void> run_hook(server::ApiServer s, Counter counter) {
  reporters_hook()(s, std::move(counter));
  co_return;
}
boost::asio::awaitable<void> run_warm_up_hook(std::shared_ptr<HotFrameCache> cache,
                                              std::shared_ptr<db::DatabaseManager> database) {
  warm_up_hook()(std::move(cache), std::move(database));
  co_return;
}
AudioDeviceKeySource two_devices() {
  return [] {
    return std::vector<audio::AudioDevice>{{"Mic", audio::DeviceType::Input}, {"Speakers", audio::DeviceType::Output}};
  };
}

class Reporters : public ::testing::Test {
 protected:
  void SetUp() override {
    analytics::set_enabled(true);
    analytics::set_sink([r = rec_](std::string_view name, const nlohmann::json& p) {
      std::lock_guard lk(r->mu);
      r->events.emplace_back(std::string(name), p);
    });
    base_timers_ = vclock()->pending_timers();
  }
  void TearDown() override {
    drain(base_timers_ + detached_);  // the next test starts from a settled count
    analytics::set_sink({});
    analytics::set_enabled(false);
  }
  // Lets the reporter reach its next sleep.
  void settle(std::size_t timers) { ASSERT_TRUE(vclock()->wait_for_timers(timers)); }
  // Lets aborted reporters drop their sleeps, so the next case counts from `timers` again.
  void drain(std::size_t timers) {
    for (int i = 0; i < 5000 && vclock()->pending_timers() > timers; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(vclock()->pending_timers(), timers);
  }
  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
  std::size_t base_timers_ = 0;
  std::size_t detached_ = 0;  // sleeps of detached reporters that stay after the test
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
  for (const char* k :
       {"uptime_secs", "frames_skipped", "ocr_completed", "ocr_cache_hits", "ocr_cache_misses", "avg_ocr_latency_ms",
        "frames_video_written", "frames_db_written", "frames_dropped", "avg_db_latency_ms", "frame_drop_rate",
        "capture_fps_actual", "ocr_queue_depth", "video_queue_depth", "pipeline_stall_count"})
    EXPECT_TRUE(p.contains(k)) << k;
  task.abort();
}

TEST_F(Reporters, AudioSendsOnlyWithChunksOrRejectionsFromTheFirstTick) {
  struct Case {
    const char* name;
    std::function<void(audio::AudioMetrics&)> set;
    bool sends_at_once;
  };
  const std::vector<Case> cases = {
      {"other counters only",
       [](audio::AudioMetrics& m) {
         m.vad_passed = 5;
         m.chunks_received = 5;
         m.transcriptions_completed = 2;
         m.record_db_insert(40);
       },
       false},
      {"chunks sent", [](audio::AudioMetrics& m) { m.chunks_sent = 2; }, true},
      {"segments rejected only", [](audio::AudioMetrics& m) { m.vad_rejected = 1; }, true},
  };
  const auto before = vclock()->pending_timers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_->clear();
    auto metrics = std::make_shared<audio::AudioMetrics>(vclock());
    c.set(*metrics);
    auto task = rt().spawn("audio", audio_health_reporter(metrics, two_devices()));
    settle(before + 1);
    ASSERT_EQ(rec_->size(), c.sends_at_once ? 1u : 0u);
    if (!c.sends_at_once) {  // the next tick sends once a chunk went out
      metrics->chunks_sent = 1;
      vclock()->advance(std::chrono::seconds(60));
      settle(before + 1);
      ASSERT_EQ(rec_->size(), 1u);
    }
    const auto& [name, p] = rec_->events[0];
    EXPECT_EQ(name, "audio_pipeline_health");
    std::set<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"uptime_secs",
                                           "chunks_sent",
                                           "chunks_received",
                                           "chunks_channel_full",
                                           "stream_timeouts",
                                           "process_errors",
                                           "vad_passed",
                                           "vad_rejected",
                                           "avg_speech_ratio",
                                           "vad_passthrough_rate",
                                           "transcriptions_completed",
                                           "transcriptions_empty",
                                           "transcription_errors",
                                           "db_inserted",
                                           "db_duplicates_blocked",
                                           "db_overlaps_trimmed",
                                           "total_words",
                                           "words_per_minute",
                                           "audio_level_rms",
                                           "segments_deferred",
                                           "segments_batch_processed",
                                           "batch_pause_events",
                                           "batch_resume_events",
                                           "audio_devices",
                                           "audio_device_count"}));
    EXPECT_EQ(p["audio_devices"], (nlohmann::json{"Mic (input)", "Speakers (output)"}));
    EXPECT_EQ(p["audio_device_count"], 2);
    EXPECT_EQ(p["chunks_sent"], metrics->chunks_sent.load());
    EXPECT_EQ(p["vad_rejected"], metrics->vad_rejected.load());
    EXPECT_EQ(p["total_words"], metrics->total_words.load());
    EXPECT_TRUE(p["avg_speech_ratio"].is_number_float());
    task.abort();
    drain(before);
  }
}

TEST_F(Reporters, StartsUsageThenTheReportersOfThePresentMetrics) {
  struct Case {
    bool vision;
    bool audio;
    std::vector<std::string> started;
  };
  const std::vector<Case> cases = {
      {false, false, {"api-usage-reporter"}},
      {true, false, {"api-usage-reporter", "vision-health-reporter"}},
      {false, true, {"api-usage-reporter", "audio-health-reporter"}},
      {true, true, {"api-usage-reporter", "vision-health-reporter", "audio-health-reporter"}},
  };
  const auto before = vclock()->pending_timers();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "vision " << c.vision << " audio " << c.audio);
    rec_->clear();
    server::ApiServer s;
    std::multiset<std::string> expected{"api_usage_5min"};
    if (c.vision) {
      s.vision_metrics = std::make_shared<screen::VisionPipelineMetrics>();
      s.vision_metrics->frames_captured = 3;
      expected.insert("vision_pipeline_health");
    }
    if (c.audio) {
      s.audio_metrics = std::make_shared<audio::AudioMetrics>(vclock());
      s.audio_metrics->chunks_sent = 3;
      expected.insert("audio_pipeline_health");
    }
    auto tasks = *rt().block_on(start_on_runtime(s, std::make_shared<std::atomic<std::uint64_t>>(2), {}));
    std::vector<std::string> names;
    for (const auto& t : tasks) names.push_back(t.name());
    EXPECT_EQ(names, c.started);
    settle(before + c.started.size());  // each sent at its first tick
    EXPECT_EQ(rec_->names(), expected);
    if (c.audio) {
      std::lock_guard lk(rec_->mu);
      for (const auto& [name, p] : rec_->events) {
        if (name == "audio_pipeline_health") {
          EXPECT_EQ(p["audio_device_count"], 0);  // no audio manager yet
        }
      }
    }
    for (auto& t : tasks) t.abort();
    drain(before);
  }
}

TEST_F(Reporters, HookStartsTheVisionReporterOnlyWithVisionMetrics) {
  for (bool with_vision : {false, true}) {
    SCOPED_TRACE(with_vision);
    rec_->clear();
    server::ApiServer s;
    if (with_vision) {
      s.vision_metrics = std::make_shared<screen::VisionPipelineMetrics>();
      s.vision_metrics->frames_captured = 1;
    }
    const auto before = vclock()->pending_timers();
    ASSERT_TRUE(rt().block_on(run_hook(s, std::make_shared<std::atomic<std::uint64_t>>(1))));
    detached_ += with_vision ? 2 : 1;
    settle(before + (with_vision ? 2 : 1));
    std::multiset<std::string> expected{"api_usage_5min"};
    if (with_vision) expected.insert("vision_pipeline_health");
    EXPECT_EQ(rec_->names(), expected);
    // The hook's tasks are detached: silence them for the rest of the run.
    if (with_vision) s.vision_metrics->frames_captured = 0;
  }
}

TEST(ReporterHooks, WarmUpHookWarmsANewCacheFromTheDatabase) {
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 2}));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vistrel-warm-hook-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                    std::to_string(reinterpret_cast<std::uintptr_t>(&rt)));
  std::filesystem::create_directories(dir);
  {
    db::DbConfig cfg;
    cfg.integrity_check_delay = std::chrono::hours(24);
    auto database = rt->block_on(db::DatabaseManager::open((dir / "db.sqlite").string(), cfg));
    ASSERT_TRUE(database && *database && **database);
    auto cache = new_hot_frame_cache_hook()();
    ASSERT_TRUE(cache);
    EXPECT_FALSE(cache->is_warm());
    ASSERT_TRUE(rt->block_on(run_warm_up_hook(cache, **database)));
    for (int i = 0; i < 1000 && !cache->is_warm(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(cache->is_warm());
    EXPECT_EQ(cache->frame_count(), 0u);
  }
  rt.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vistrel::engine::middleware
