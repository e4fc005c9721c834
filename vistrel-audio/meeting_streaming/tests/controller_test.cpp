// The controller: stream keys and queues, the retry block, audible levels, stalls, auto-end,
// lifecycle events and the tap's flags.
#include "vistrel/audio/meeting_streaming/controller.hpp"

#include <gtest/gtest.h>

#include "vistrel/db/manager.hpp"

#include "live_support.hpp"

namespace vistrel::audio::meeting_streaming::test {
namespace {

using namespace std::chrono_literals;
using P = core::MeetingStreamingProvider;

struct Opened {
  std::mutex mu;
  std::vector<StreamStart> streams;
  std::size_t count() {
    std::lock_guard lk(mu);
    return streams.size();
  }
};

struct Rig {
  db::test::MeetingDb m;
  LiveAudioTap tap = LiveAudioTap::create();
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();
  std::shared_ptr<std::vector<std::int64_t>> reconciled = std::make_shared<std::vector<std::int64_t>>();
  std::shared_ptr<vistrel::testing::LogCapture> logs = db::test::capture_logs();
  ControllerArgs args;

  explicit Rig(P provider = P::DeepgramLive)
      : args(config_for(provider), tap, tap.sender.subscribe(), m.shared(),
             engine_slot_with(TranscriptionEngine(ParakeetEngine{}))) {
    auto opened_ref = opened;
    args.hooks.open_stream = [opened_ref](StreamStart s) {
      std::lock_guard lk(opened_ref->mu);
      opened_ref->streams.push_back(std::move(s));
    };
    auto rec = reconciled;
    args.hooks.reconcile = [rec](std::shared_ptr<db::DatabaseManager>,
                                 std::int64_t id) -> boost::asio::awaitable<void> {
      rec->push_back(id);
      co_return;
    };
    args.hooks.env = core::map_env_reader({});
  }
  ~Rig() { vistrel::log::install(nullptr); }

  static core::MeetingStreamingConfig config_for(P provider) {
    core::MeetingStreamingConfig c;
    c.provider = provider;
    c.deepgram_api_key = "key";
    c.model = "nova-3";
    return c;
  }
  runtime::Instant t0() { return m.clock().now(); }
};

TEST(LiveController, StreamKeysQueuesAndTheRetryBlock) {
  Rig rig;
  ControllerCore core(rig.args);
  rig.m.run(core.start_session(7, std::string("zoom"), std::nullopt));
  const auto t0 = rig.t0();
  core.on_frame(frame("Desk Mic", DeviceType::Input, level(0.2F)), t0);
  core.on_frame(frame("Desk Mic", DeviceType::Output, level(0.2F)), t0);
  core.on_frame(frame("Desk Mic", DeviceType::Input, level(0.2F)), t0);
  ASSERT_EQ(rig.opened->count(), 2u);
  EXPECT_EQ(rig.opened->streams[0].device_type, "input");
  EXPECT_EQ(rig.opened->streams[1].device_type, "output");
  EXPECT_EQ(rig.opened->streams[0].meeting_id, 7);
  std::vector<std::string> keys;
  for (auto& [k, v] : core.session()->streams) keys.push_back(k);
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"Desk Mic::input", "Desk Mic::output"}));

  // A full queue drops the frame and keeps the stream.
  for (int i = 0; i < 130; ++i) core.on_frame(frame("Desk Mic", DeviceType::Output, level(0.2F)), t0);
  EXPECT_EQ(rig.opened->streams[1].frames.size(), kFrameQueueCapacity);
  EXPECT_EQ(rig.logs->count("meeting streaming: provider queue full; dropping live audio frame for Desk Mic::output"),
            3u);
  EXPECT_EQ(rig.opened->count(), 2u);

  // A closed stream blocks its key 5 s, then 10 s; a final resets the block.
  auto close_input = [&] {
    std::lock_guard lk(rig.opened->mu);
    for (auto& s : rig.opened->streams)
      if (s.device_type == "input") s.frames.close();
  };
  rig.tap.transcript_flowing->store(true);
  close_input();
  core.on_frame(frame("Desk Mic", DeviceType::Input, level(0.2F)), t0 + 1s);
  EXPECT_EQ(rig.logs->count("provider stream closed for Desk Mic::input; retrying in 5s"), 1u);
  EXPECT_FALSE(rig.tap.transcript_flowing->load());
  core.on_frame(frame("Desk Mic", DeviceType::Input, level(0.2F)), t0 + 5999ms);
  EXPECT_EQ(rig.opened->count(), 2u) << "blocked for 5 s";
  core.on_frame(frame("Desk Mic", DeviceType::Input, level(0.2F)), t0 + 6s);
  EXPECT_EQ(rig.opened->count(), 3u);
  close_input();
  core.on_frame(frame("Desk Mic", DeviceType::Input, level(0.2F)), t0 + 7s);
  EXPECT_EQ(rig.logs->count("retrying in 10s"), 1u) << "a stream that gave nothing doubles the block";
  core.on_frame(frame("Desk Mic", DeviceType::Input, level(0.2F)), t0 + 16s);
  EXPECT_EQ(rig.opened->count(), 3u);
  core.on_frame(frame("Desk Mic", DeviceType::Input, level(0.2F)), t0 + 17s);
  EXPECT_EQ(rig.opened->count(), 4u);
  core.on_transcript(7, "Desk Mic", "input", nullptr);
  EXPECT_TRUE(rig.tap.transcript_flowing->load());
  close_input();
  core.on_frame(frame("Desk Mic", DeviceType::Input, level(0.2F)), t0 + 18s);
  EXPECT_EQ(rig.logs->count("retrying in 5s"), 2u) << "a delta resets the block";
}

TEST(LiveController, AudibleLevelsStallsAndAutoEnd) {
  struct Case {
    const char* name;
    DeviceType type;
    float rms;
    bool audible;
  };
  for (const Case c :
       {Case{"mic at 0.005", DeviceType::Input, 0.005F, false}, Case{"mic at 0.011", DeviceType::Input, 0.011F, true},
        Case{"system audio at 0.005", DeviceType::Output, 0.005F, true},
        Case{"system audio NaN", DeviceType::Output, std::nanf(""), false}}) {
    Rig rig;
    BusRecorder bus(rig.m.rt().rt());
    ControllerCore core(rig.args);
    rig.m.run(core.start_session(3, std::nullopt, std::nullopt));
    const auto t0 = rig.t0();
    core.on_frame(frame("Dev", c.type, level(c.rms)), t0 + 10s);
    for (auto t = 30s; t <= 90s; t += 30s) rig.m.run(core.on_tick(t0 + t));
    ASSERT_TRUE(core.session()) << c.name;
    EXPECT_EQ(core.session()->audio_active_seen, c.audible) << c.name;
    EXPECT_EQ(rig.logs->count("transcript stall"), c.audible ? 1u : 0u) << c.name << ": once, and only when audible";
    // Quiet from here on: the first tick at or after 900 s since the last audible audio ends it.
    const auto last = c.audible ? t0 + 10s : t0;
    rig.m.run(core.on_tick(last + 899s));
    EXPECT_TRUE(core.session()) << c.name;
    rig.m.run(core.on_tick(last + 900s));
    EXPECT_FALSE(core.session()) << c.name;
    ASSERT_TRUE(bus.wait_for(kStatusEvent, 2));
    EXPECT_EQ(bus.of(kAutoEndEvent).at(0)["reason"], "live audio inactive") << c.name;
    const Json status = bus.of(kStatusEvent).back();
    EXPECT_EQ(status["active"], false);
    EXPECT_EQ(status["meeting_id"], 3);
    EXPECT_EQ(status["live_transcription_enabled"], false);
    EXPECT_EQ(status["error"], "meeting auto-ended after live audio became inactive");
    EXPECT_FALSE(rig.tap.session_active->load());
  }
}

TEST(LiveController, AudioStallOnceAndTheTwoHourLimit) {
  Rig rig;
  BusRecorder bus(rig.m.rt().rt());
  ControllerCore core(rig.args);
  rig.m.run(core.start_session(5, std::nullopt, std::nullopt));
  const auto t0 = rig.t0();
  rig.m.run(core.on_tick(t0 + 59s));
  EXPECT_EQ(rig.logs->count("audio stall"), 0u);
  rig.m.run(core.on_tick(t0 + 60s));
  rig.m.run(core.on_tick(t0 + 90s));
  EXPECT_EQ(rig.logs->count("meeting streaming: audio stall — no frames after 60s (meeting_id=5)"), 1u);
  // Continuous speech: still open at 7199 s, ended with the maximum-duration reason at 7200 s.
  for (auto t = 120s; t < 7200s; t += 300s) core.on_frame(frame("Mic", DeviceType::Input, level(0.5F)), t0 + t);
  core.on_frame(frame("Mic", DeviceType::Input, level(0.5F)), t0 + 7199s);
  rig.m.run(core.on_tick(t0 + 7199s));
  EXPECT_TRUE(core.session());
  rig.m.run(core.on_tick(t0 + 7200s));
  EXPECT_FALSE(core.session());
  ASSERT_TRUE(bus.wait_for(kAutoEndEvent));
  EXPECT_EQ(bus.of(kAutoEndEvent).at(0)["reason"], "live meeting maximum duration reached");
  EXPECT_EQ(rig.logs->count("requesting meeting auto-end (2h maximum live duration reached, meeting_id=5)"), 1u);
  EXPECT_TRUE(rig.reconciled->empty()) << "no transcript flowed";
}

TEST(LiveController, EndsKeepOtherMeetingsAndReconcileOnlyWhileFlowing) {
  Rig rig;
  BusRecorder bus(rig.m.rt().rt());
  ControllerCore core(rig.args);
  MeetingLifecycleEvent start;
  start.id = 8;  // only `id`
  start.title = "   ";
  start.calendar_title = "Weekly";
  rig.m.run(core.on_started(start));
  ASSERT_TRUE(core.session());
  ASSERT_TRUE(bus.wait_for(kSessionStartedEvent));
  EXPECT_EQ(bus.of(kSessionStartedEvent).at(0)["title"], "Weekly");
  rig.m.run(core.on_started(start));
  EXPECT_EQ(rig.logs->count("duplicate start for meeting 8"), 1u);

  MeetingLifecycleEvent other;
  other.meeting_id = 9;
  rig.m.run(core.on_ended(other));
  ASSERT_TRUE(core.session());
  EXPECT_EQ(rig.logs->count("end for meeting 9 while 8 is active; keeping active session"), 1u);

  // A final of this meeting sets the flags; a provider error clears them and skips reconciling.
  core.on_transcript(8, "Mic", "input", nullptr);
  EXPECT_TRUE(rig.tap.transcript_flowing->load());
  MeetingStreamingError err;
  err.meeting_id = 8;
  err.message = "boom";
  core.on_error(err);
  EXPECT_FALSE(rig.tap.transcript_flowing->load());
  MeetingLifecycleEvent end;
  end.meeting_id = 8;
  rig.m.run(core.on_ended(end));
  EXPECT_FALSE(core.session());
  EXPECT_TRUE(rig.reconciled->empty());

  rig.m.run(core.on_started(start));
  core.on_transcript(8, "Mic", "output", nullptr);
  rig.m.run(core.on_ended(end));
  EXPECT_EQ(*rig.reconciled, std::vector<std::int64_t>{8});
  ASSERT_TRUE(bus.wait_for(kStatusEvent, 5));
  const Json last = bus.of(kStatusEvent).back();
  EXPECT_EQ(last["active"], false);
  EXPECT_TRUE(last["meeting_id"].is_null());
  EXPECT_EQ(last["live_transcription_enabled"], true);

  MeetingLifecycleEvent none;
  rig.m.run(core.on_ended(none));
  EXPECT_EQ(rig.logs->count("ignoring meeting_ended without meeting_id"), 1u);
}

TEST(LiveController, TheTaskFollowsTheBusStoresFinalsAndClearsTheFlagsWhenCancelled) {
  Rig rig;
  BusRecorder bus(rig.m.rt().rt());
  const auto id = rig.m.meeting("2024-05-01T11:59:00+00:00", std::nullopt);
  rig.m.sql(fmt::format("UPDATE meetings SET meeting_end = '2024-05-01T11:59:30+00:00' WHERE id = {}", id));
  auto task = rig.m.rt().rt().spawn("controller", meeting_streaming_controller(std::move(rig.args)));
  ASSERT_TRUE(eventually([&] { return rig.logs->contains("coordinator listening (provider=deepgram-live)"); }));
  Json started = Json::object();
  started["meeting_id"] = id;
  started["app"] = "zoom";
  ASSERT_TRUE(eventually([&] {
    (void)events::send_event("meeting_started", started);
    return bus.of(kSessionStartedEvent).size() >= 1;
  }));
  EXPECT_TRUE(rig.tap.session_active->load());
  (void)rig.tap.sender.send(frame("Desk Mic", DeviceType::Input, level(0.2F)));
  ASSERT_TRUE(eventually([&] { return rig.opened->count() == 1; }));

  MeetingTranscriptFinal f;
  f.meeting_id = id;
  f.provider = "deepgram-live";
  f.item_id = "deepgram:0:5";
  f.device_name = "Desk Mic";
  f.device_type = "input";
  f.transcript = "hello there";
  f.captured_at = db::test::at_utc("2024-05-01T12:00:00Z");
  publish_final(f);
  ASSERT_TRUE(eventually([&] { return rig.m.value("SELECT COUNT(*) FROM meeting_transcript_segments") == 1; }));
  EXPECT_TRUE(rig.tap.transcript_flowing->load());

  task.abort();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_FALSE(rig.tap.session_active->load());
  EXPECT_FALSE(rig.tap.transcript_flowing->load());
  EXPECT_EQ(bus.of(kSessionEndedEvent).size(), 0u) << "a cancelled controller publishes nothing more";
}

TEST(LiveController, DisabledControllerClearsTheFlagsAndEnds) {
  Rig rig;
  rig.args.config.enabled = false;
  rig.tap.session_active->store(true);
  rig.tap.transcript_flowing->store(true);
  rig.m.run(meeting_streaming_controller(std::move(rig.args)));
  EXPECT_EQ(rig.logs->count("meeting streaming: coordinator disabled"), 1u);
  EXPECT_FALSE(rig.tap.session_active->load());
  EXPECT_FALSE(rig.tap.transcript_flowing->load());
}

}  // namespace
}  // namespace vistrel::audio::meeting_streaming::test
