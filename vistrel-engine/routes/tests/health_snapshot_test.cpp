// The health report on a virtual clock, with scripted audio inputs and a real database.
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/db/time.hpp"
#include "vistrel/engine/cli/parse.hpp"
#include "vistrel/engine/routes/health.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/screen/metrics.hpp"
#include "vistrel/testing/matchers.hpp"

#include "routes_fixture.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::routes::health {
namespace {

using namespace std::chrono_literals;

class ScriptedAudio : public HealthAudioSource {
 public:
  std::vector<HealthAudioDevice> device_list;
  std::map<std::string, std::uint64_t> activity;
  std::uint64_t tracking_start = 0;
  AudioMetricsSnapshot snapshot;
  std::optional<bool> meeting;
  bool meeting_hangs = false;

  std::vector<HealthAudioDevice> devices() override { return device_list; }
  AudioMetricsSnapshot metrics() override { return snapshot; }
  std::optional<std::map<std::string, double>> device_levels() override { return std::nullopt; }
  std::optional<std::uint64_t> last_audio_activity(const std::string& key) override {
    auto it = activity.find(key);
    if (it == activity.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t tracking_start_time() override { return tracking_start; }
  bool transcription_paused() override { return false; }
  boost::asio::awaitable<std::optional<bool>> meeting_in_progress() override {
    if (meeting_hangs) co_await runtime::sleep_for(std::chrono::hours(1));
    co_return meeting;
  }
};

// What one report sees; ages are seconds before the report's `now` (0: never).
struct Scenario {
  std::int64_t server_age = 1000;
  bool vision = true;
  double vision_uptime = 1000;
  std::int64_t heartbeat_age = 1;
  std::int64_t frame_age = 1;
  std::uint64_t captured = 0, written = 0, db_latency_us = 0;
  bool audio = true;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> devices;  // name, last activity age
  std::int64_t tracking_age = 100000;
  double audio_uptime = 1000;
  std::uint64_t chunks_sent = 10, stream_timeouts = 0, channel_full = 0;
  std::int64_t transcription_age = 1;
  int backlog = 0;
  std::int64_t oldest_age = 700;
  std::optional<bool> meeting;
  bool locked = false;
};

class HealthSnapshot : public ::testing::Test {
 protected:
  HealthSnapshot() : fx(clock) {}
  ~HealthSnapshot() override { events::SCREEN_IS_LOCKED = false; }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count();
  }
  std::string ts(std::int64_t age) const {
    return db::format_db_timestamp(db::UtcTime{std::chrono::seconds{now() - age}});
  }
  void seed_backlog(int n, std::int64_t oldest_age, int first_id = 1) {
    std::string sql;
    for (int i = 0; i < n; ++i)
      sql += fmt::format(
          "INSERT INTO audio_chunks (id, file_path, timestamp, transcription_status) VALUES "
          "({}, '/a/{}.mp4', '{}', 'pending');",
          first_id + i, first_id + i, ts(i == 0 ? oldest_age : 700));
    if (!sql.empty()) fx.sql(sql);
  }

  std::shared_ptr<server::AppState> state_for(const Scenario& s) {
    auto st = std::make_shared<server::AppState>();
    st->db = fx.db();
    st->started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->system_now() -
                                                                            std::chrono::seconds(s.server_age));
    st->vision_disabled = !s.vision;
    st->audio_disabled = !s.audio;
    const auto started = std::chrono::steady_clock::time_point{};
    const auto up =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s.vision_uptime));
    bool first = true;
    auto m = std::make_shared<screen::VisionPipelineMetrics>([started, up, first]() mutable {
      if (first) {
        first = false;
        return started;
      }
      return started + up;
    });
    if (s.heartbeat_age) m->last_capture_attempt_ts = static_cast<std::uint64_t>(now() - s.heartbeat_age);
    if (s.frame_age) m->last_db_write_ts = static_cast<std::uint64_t>(now() - s.frame_age);
    m->frames_captured = s.captured;
    m->frames_db_written = s.written;
    m->total_db_latency_us = s.db_latency_us;
    st->vision_metrics = m;
    return st;
  }
  std::shared_ptr<ScriptedAudio> audio_for(const Scenario& s) {
    auto a = std::make_shared<ScriptedAudio>();
    for (const auto& [name, age] : s.devices) {
      a->device_list.push_back({name, true});
      if (age) a->activity[name + " (input)"] = static_cast<std::uint64_t>(now() - *age);
    }
    a->tracking_start = static_cast<std::uint64_t>(now() - s.tracking_age);
    a->snapshot.uptime_secs = s.audio_uptime;
    a->snapshot.chunks_sent = s.chunks_sent;
    a->snapshot.stream_timeouts = s.stream_timeouts;
    a->snapshot.chunks_channel_full = s.channel_full;
    if (s.transcription_age) a->snapshot.last_db_write_ts = static_cast<std::uint64_t>(now() - s.transcription_age);
    a->meeting = s.meeting;
    return a;
  }
  HealthCheckResponse report(const Scenario& s, HealthReportState* rs = nullptr) {
    fx.sql("DELETE FROM audio_chunks;");
    seed_backlog(s.backlog, s.oldest_age);
    events::SCREEN_IS_LOCKED = s.locked;
    HealthReportState fresh;
    return run(state_for(s), audio_for(s), rs ? rs : &fresh);
  }
  HealthCheckResponse run(std::shared_ptr<server::AppState> st, std::shared_ptr<HealthAudioSource> audio,
                          HealthReportState* rs) {
    HealthInputs in;
    in.audio = std::move(audio);
    in.report_state = rs;
    in.hostname = [] { return std::optional<std::string>("testhost"); };
    in.monitors = [] { return std::vector<std::string>{"Display 1 (1920x1080)"}; };
    return fx.rt().run(build_health_snapshot(std::move(st), std::move(in)));
  }

  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  test::DbFixture fx;
};

TEST_F(HealthSnapshot, Rules) {
  struct Case {
    std::string name;
    std::function<void(Scenario&)> setup;
    std::function<void(const HealthCheckResponse&)> check;
  };
  auto device_detail = [](std::string expected) {
    return [expected](const HealthCheckResponse& r) { EXPECT_EQ(r.device_status_details, expected); };
  };
  auto stalls = [](bool vision, bool audio) {
    return [vision, audio](const HealthCheckResponse& r) {
      EXPECT_EQ(r.vision_db_write_stalled, vision);
      EXPECT_EQ(r.audio_db_write_stalled, audio);
    };
  };
  auto status = [](std::string frame, std::string audio, std::string overall) {
    return [=](const HealthCheckResponse& r) {
      EXPECT_EQ(r.frame_status, frame);
      EXPECT_EQ(r.audio_status, audio);
      EXPECT_EQ(r.status, overall);
    };
  };
  const std::vector<Case> cases = {
      // Server age: every device counts as active for the first 120 s.
      {"server age 119",
       [](Scenario& s) {
         s.server_age = 119;
         s.devices = {{"Mic", std::nullopt}};
       },
       device_detail("Mic (input): active (last activity: 100000s ago)")},
      {"server age 120",
       [](Scenario& s) {
         s.server_age = 120;
         s.devices = {{"Mic", std::nullopt}};
       },
       device_detail("Mic (input): inactive (last activity: 100000s ago)")},
      // Recent audio: under 5 s.
      {"activity 4 s ago",
       [](Scenario& s) {
         s.devices = {{"Mic", 4}};
       },
       device_detail("Mic (input): active (last activity: 4s ago)")},
      {"activity 5 s ago",
       [](Scenario& s) {
         s.devices = {{"Mic", 5}};
       },
       device_detail("Mic (input): inactive (last activity: 5s ago)")},
      {"activity in the future",
       [](Scenario& s) {
         s.devices = {{"Mic", -30}};
       },
       device_detail("Mic (input): inactive (last activity: 0s ago)")},
      {"no devices, young server",
       [](Scenario& s) {
         s.server_age = 60;
         s.stream_timeouts = 1;
       },
       status("ok", "active_no_data", "degraded")},
      {"no devices, tracking started 4 s ago",
       [](Scenario& s) {
         s.tracking_age = 4;
         s.transcription_age = 0;
       },
       status("ok", "ok", "healthy")},
      {"no devices, tracking started 5 s ago",
       [](Scenario& s) {
         s.tracking_age = 5;
         s.transcription_age = 0;
       },
       status("ok", "not_started", "degraded")},
      // Vision write stall: heartbeat within 59 s, unique frame 61 s or more ago.
      {"heartbeat 59, frame 61",
       [](Scenario& s) {
         s.heartbeat_age = 59;
         s.frame_age = 61;
       },
       stalls(true, false)},
      {"heartbeat 60, frame 61",
       [](Scenario& s) {
         s.heartbeat_age = 60;
         s.frame_age = 61;
       },
       stalls(false, false)},
      {"heartbeat 59, frame 60",
       [](Scenario& s) {
         s.heartbeat_age = 59;
         s.frame_age = 60;
       },
       stalls(false, false)},
      {"stall needs uptime over 120",
       [](Scenario& s) {
         s.heartbeat_age = 59;
         s.frame_age = 61;
         s.vision_uptime = 120;
       },
       stalls(false, false)},
      // Audio write stall: more than 20 chunks, oldest more than 1200 s.
      {"21 chunks, 1201 s",
       [](Scenario& s) {
         s.devices = {{"Mic", 1}};
         s.backlog = 21;
         s.oldest_age = 1201;
       },
       stalls(false, true)},
      {"20 chunks, 1201 s",
       [](Scenario& s) {
         s.devices = {{"Mic", 1}};
         s.backlog = 20;
         s.oldest_age = 1201;
       },
       stalls(false, false)},
      {"21 chunks, 1200 s",
       [](Scenario& s) {
         s.devices = {{"Mic", 1}};
         s.backlog = 21;
         s.oldest_age = 1200;
       },
       stalls(false, false)},
      {"21 chunks, 1201 s, in a meeting",
       [](Scenario& s) {
         s.devices = {{"Mic", 1}};
         s.backlog = 21;
         s.oldest_age = 1201;
         s.meeting = true;
       },
       [](const HealthCheckResponse& r) {
         EXPECT_FALSE(r.audio_db_write_stalled);
         EXPECT_EQ(r.status, "healthy");  // a pending backlog during a meeting is expected
         EXPECT_EQ(r.audio_pipeline->meeting_detected, true);
       }},
      // Thresholds: drop rate over 0.5, DB latency over 10000 ms.
      {"drop rate 0.5",
       [](Scenario& s) {
         s.captured = 200;
         s.written = 100;
       },
       status("ok", "ok", "healthy")},
      {"drop rate 0.51",
       [](Scenario& s) {
         s.captured = 100;
         s.written = 49;
       },
       [](const HealthCheckResponse& r) {
         EXPECT_EQ(r.message, "some systems are not healthy: vision (high frame drop rate (51%))");
       }},
      {"latency 10000 ms",
       [](Scenario& s) {
         s.captured = 100;
         s.written = 100;
         s.db_latency_us = 100ull * 10'000'000;
       },
       status("ok", "ok", "healthy")},
      {"latency 10000.01 ms",
       [](Scenario& s) {
         s.captured = 100;
         s.written = 100;
         s.db_latency_us = 100ull * 10'000'010;
       },
       [](const HealthCheckResponse& r) {
         EXPECT_EQ(r.message, "some systems are not healthy: vision (high DB latency (10000ms))");
       }},
      // Status rules.
      {"screen locked",
       [](Scenario& s) {
         s.locked = true;
         s.heartbeat_age = 5000;
         s.frame_age = 5000;
       },
       status("ok", "ok", "healthy")},
      {"frame 60 s old",
       [](Scenario& s) {
         s.heartbeat_age = 60;
         s.frame_age = 60;
       },
       status("stale", "ok", "degraded")},
      {"no frame yet",
       [](Scenario& s) {
         s.heartbeat_age = 0;
         s.frame_age = 0;
       },
       status("not_started", "ok", "degraded")},
      {"nothing sent after 120 s",
       [](Scenario& s) {
         s.devices = {{"Mic", 1}};
         s.chunks_sent = 0;
         s.audio_uptime = 121;
       },
       status("ok", "not_started", "degraded")},
      {"inactive devices, transcription 59 s ago",
       [](Scenario& s) {
         s.devices = {{"Mic", 100}};
         s.transcription_age = 59;
       },
       status("ok", "ok", "healthy")},
      {"inactive devices, transcription 60 s ago",
       [](Scenario& s) {
         s.devices = {{"Mic", 100}};
         s.transcription_age = 60;
       },
       status("ok", "stale", "degraded")},
      {"pending backlog outside a meeting",
       [](Scenario& s) {
         s.devices = {{"Mic", 1}};
         s.backlog = 2;
       },
       [](const HealthCheckResponse& r) {
         EXPECT_EQ(r.message,
                   "some systems are not healthy: audio (2 audio segment(s) waiting for background transcription)");
         EXPECT_EQ(r.audio_pipeline->pending_transcription_segments, 2);
       }},
      {"both disabled",
       [](Scenario& s) {
         s.vision = false;
         s.audio = false;
         s.heartbeat_age = 0;
         s.frame_age = 0;
       },
       [](const HealthCheckResponse& r) {
         EXPECT_EQ(r.status, "healthy");
         EXPECT_EQ(r.status_code, 200);
         EXPECT_EQ(r.frame_status, "disabled");
         EXPECT_EQ(r.audio_status, "disabled");
         EXPECT_FALSE(r.pipeline);
         EXPECT_FALSE(r.audio_pipeline);
         EXPECT_FALSE(r.monitors);
         EXPECT_FALSE(r.verbose_instructions);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    c.setup(s);
    auto r = report(s);
    c.check(r);
    EXPECT_EQ(r.status == "degraded", r.verbose_instructions.has_value());
    EXPECT_EQ(r.status_code, r.status == "healthy" ? 200 : 503);
  }
}

TEST_F(HealthSnapshot, MessagesAndTheWrittenRecord) {
  Scenario s;
  s.devices = {{"Mic", 1}};
  s.stream_timeouts = 3;
  s.channel_full = 2;
  s.captured = 100;
  s.written = 40;
  s.heartbeat_age = 10;
  s.frame_age = 300;
  auto r = report(s);
  EXPECT_EQ(
      r.message,
      "some systems are not healthy: vision, audio (high frame drop rate (60%), vision DB writes stalled for 300s — "
      "capture running but DB writes not landing, audio device appears hijacked or silent (watchdog fired 3 times) — "
      "automatic recovery in progress, 2 audio chunk(s) dropped — transcription too slow)");
  EXPECT_EQ(
      r.verbose_instructions,
      "Vision system is not working properly. Check if screen recording permissions are enabled.\n"
      "Audio system is not working properly. Check if microphone permissions are enabled and devices are connected. "
      "If audio chunks are being dropped, try switching to a smaller Whisper model or using cloud transcription.\n");

  Scenario healthy;
  healthy.vision = false;
  auto h = report(healthy);
  EXPECT_EQ(h.message, "all systems are functioning normally.");
  std::string json;
  write_json(json, h);
  EXPECT_TRUE(json.starts_with(R"({"status":"healthy","status_code":200,"last_frame_timestamp":)")) << json;
  EXPECT_NE(
      json.find(
          R"("frame_status":"disabled","audio_status":"ok","message":"all systems are functioning normally.","verbose_instructions":null,"device_status_details":null,"audio_pipeline":{)"),
      std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"pipeline\""), std::string::npos);
  EXPECT_EQ(json.find("\"monitors\""), std::string::npos);
  EXPECT_NE(
      json.find(
          R"("transcription_mode":"realtime","transcription_paused":false,"segments_deferred":null,"segments_batch_processed":null,"batch_paused_reason":null,"pending_transcription_segments":null,"oldest_pending_transcription_at":null,"meeting_detected":null,"meeting_app":null},"pool_stats":{"read_pool_size":)"),
      std::string::npos)
      << json;
  EXPECT_TRUE(json.ends_with(R"("hostname":"testhost","version":")" + std::string(cli::kVersion) + "\"}")) << json;

  Scenario vision_only;
  vision_only.audio = false;
  std::string v;
  write_json(v, report(vision_only));
  EXPECT_NE(v.find(R"j("monitors":["Display 1 (1920x1080)"],"pipeline":{"uptime_secs":1000.0,)j"), std::string::npos)
      << v;
}

TEST_F(HealthSnapshot, SlowInputsAreCutOffWithThePoolHeld) {
  vistrel::testing::ScopedLogCapture logs;
  test::DbFixture one(clock, 1);
  auto held = one.rt().run(one.db()->read_pool()->acquire());
  ASSERT_THAT(held, IsOk());
  Scenario s;
  s.devices = {{"Mic", 1}};
  auto st = state_for(s);
  st->db = one.db();
  auto audio = audio_for(s);
  audio->meeting_hangs = true;
  HealthReportState rs;
  HealthInputs in;
  in.audio = audio;
  in.report_state = &rs;
  const std::int64_t started = now();
  auto task = one.rt().rt().spawn("health", build_health_snapshot(st, in));
  // Time moves only here: the report can end only through its two deadlines.
  for (int i = 0; i < 200 && logs->count("RwLock contended") == 0; ++i) {
    clock->advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  auto r = one.rt().run(task.join());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(logs->count(log::Level::warn, "health_check: audio transcription backlog query timed out"), 1u);
  EXPECT_EQ(
      logs->count(log::Level::warn,
                  "health_check: audio_manager.meeting_detector() RwLock contended >500ms, skipping meeting fields"),
      1u);
  EXPECT_FALSE(r->audio_pipeline->meeting_detected);
  EXPECT_FALSE(r->audio_pipeline->pending_transcription_segments);
  // The absent result is kept: the next report within 30 s does not query again.
  EXPECT_EQ(rs.backlog_refreshed_at, started);
  held->release();
}

TEST_F(HealthSnapshot, BacklogIsReusedFor29SecondsNotFor30) {
  HealthReportState rs;
  Scenario s;
  s.devices = {{"Mic", 1}};
  auto first = [&] {
    fx.sql("DELETE FROM audio_chunks;");
    seed_backlog(3, 700);
    return run(state_for(s), audio_for(s), &rs);
  }();
  EXPECT_EQ(first.audio_pipeline->pending_transcription_segments, 3);
  seed_backlog(2, 700, 100);
  clock->advance(29s);
  EXPECT_EQ(run(state_for(s), audio_for(s), &rs).audio_pipeline->pending_transcription_segments, 3);
  clock->advance(1s);
  EXPECT_EQ(run(state_for(s), audio_for(s), &rs).audio_pipeline->pending_transcription_segments, 5);
}

TEST_F(HealthSnapshot, WarningsAreRateLimitedExceptDroppedChunks) {
  vistrel::testing::ScopedLogCapture logs;
  HealthReportState rs;
  Scenario s;
  s.devices = {{"Mic", 1}};
  s.heartbeat_age = 10;
  s.frame_age = 300;
  s.captured = 100;
  s.written = 40;
  s.channel_full = 1;
  auto once = [&] { return run(state_for(s), audio_for(s), &rs); };
  once();
  clock->advance(59s);
  once();
  EXPECT_EQ(logs->count(log::Level::warn, "health_check: no unique vision frame in 300s (capture heartbeat 10s ago"),
            1u);
  EXPECT_EQ(logs->count(log::Level::warn, "health_check: vision drop rate 60.0% exceeds 50% threshold"), 1u);
  EXPECT_EQ(logs->count(log::Level::warn, "health_check: 1 audio chunk(s) dropped (transcription engine too slow)"),
            2u);
  clock->advance(1s);
  once();
  EXPECT_EQ(logs->count(log::Level::warn, "health_check: no unique vision frame in 300s"), 2u);
  EXPECT_EQ(logs->count(log::Level::warn, "vision drop rate 60.0%"), 2u);
  EXPECT_EQ(logs->count(log::Level::warn, "silent_loss=0 | pool: read="), 2u);
}

TEST(HealthRecords, BacklogStatementAndMonitorEntries) {
  EXPECT_EQ(kAudioBacklogSql.size(), 310u);
  auto found = monitor_info_for_id(7, MonitorFacts{"", 2560, 1600, -10, 0, true});
  std::string json;
  write_json(json, found);
  EXPECT_EQ(json,
            R"({"id":7,"stable_id":"Display_2560x1600_-10,0","name":"","width":2560,"height":1600,"is_default":true})");
  json.clear();
  write_json(json, monitor_info_for_id(9, std::nullopt));
  EXPECT_EQ(json, R"({"id":9,"stable_id":"unknown_9","name":"Unknown","width":0,"height":0,"is_default":false})");
}

}  // namespace
}  // namespace vistrel::engine::routes::health
