// Which provider a meeting's session resolves to, and what its start announces.
#include <gtest/gtest.h>

#include "vistrel/audio/meeting_streaming/session.hpp"

#include "live_support.hpp"

namespace vistrel::audio::meeting_streaming::test {
namespace {

using P = core::MeetingStreamingProvider;
enum class Slot { none, deepgram, disabled, other };

std::optional<TranscriptionEngine> engine_for(Slot s) {
  switch (s) {
    case Slot::none:
      return std::nullopt;
    case Slot::deepgram:
      return TranscriptionEngine(DeepgramEngine{});
    case Slot::disabled:
      return TranscriptionEngine(DisabledEngine{});
    case Slot::other:
      return TranscriptionEngine(ParakeetEngine{});
  }
  return std::nullopt;
}

struct Row {
  P configured;
  Slot slot;
  std::optional<std::string> token;
  std::optional<std::string> key;  // configured key (DeepgramLive) or DEEPGRAM_API_KEY (selected-engine)
  P resolved;
  bool live;
  std::optional<std::string> message;
};

TEST(LiveConfig, DecisionTable) {
  const std::string cloud(kCloudLoginMessage), deepgram(kDeepgramKeyMessage), loading(kEngineLoadingMessage),
      disabled(kEngineDisabledMessage);
  const std::vector<Row> rows = {
      {P::Disabled, Slot::deepgram, "tok", "key", P::Disabled, false, {}},
      {P::VistrelCloud, Slot::none, "tok", {}, P::VistrelCloud, true, {}},
      {P::VistrelCloud, Slot::other, "  ", "key", P::VistrelCloud, false, cloud},
      {P::DeepgramLive, Slot::none, {}, "key", P::DeepgramLive, true, {}},
      {P::DeepgramLive, Slot::deepgram, "tok", " \t", P::DeepgramLive, false, deepgram},
      {P::SelectedEngine, Slot::none, "tok", "key", P::SelectedEngine, false, loading},
      {P::SelectedEngine, Slot::deepgram, "tok", "key", P::VistrelCloud, true, {}},
      {P::SelectedEngine, Slot::deepgram, " ", "key", P::DeepgramLive, true, {}},
      {P::SelectedEngine, Slot::deepgram, {}, {}, P::SelectedEngine, true, {}},
      {P::SelectedEngine, Slot::disabled, "tok", "key", P::SelectedEngine, false, disabled},
      {P::SelectedEngine, Slot::other, {}, "key", P::SelectedEngine, true, {}},
  };
  db::test::TestRuntime rt;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    core::MeetingStreamingConfig c;
    c.provider = r.configured;
    c.cloud_token = r.token;
    c.model = "selected transcription engine";
    std::map<std::string, std::string, std::less<>> env;
    if (r.configured == P::DeepgramLive) {
      c.deepgram_api_key = r.key;
    } else if (r.key) {
      env["DEEPGRAM_API_KEY"] = *r.key;
    }
    auto slot = engine_slot_with(engine_for(r.slot));
    auto got = rt.run(resolve_live_provider(c, slot, core::map_env_reader(env)));
    EXPECT_EQ(got.config.provider, r.resolved) << "row " << i;
    EXPECT_EQ(got.live, r.live) << "row " << i;
    EXPECT_EQ(got.message, r.message) << "row " << i;
    if (r.configured == P::SelectedEngine && r.resolved == P::DeepgramLive) {
      EXPECT_EQ(got.config.deepgram_api_key, r.key) << "row " << i;
      EXPECT_EQ(got.config.model, "nova-3") << "the re-targeted model, row " << i;
    }
  }
}

TEST(LiveConfig, StartAnnouncesErrorStatusAndStartAfterTheOldSessionsEnd) {
  db::test::TestRuntime rt;
  BusRecorder bus(rt.rt());
  auto tap = LiveAudioTap::create();
  core::MeetingStreamingConfig c;
  c.provider = P::SelectedEngine;
  c.model = "selected transcription engine";
  auto slot = engine_slot_with(std::nullopt);
  SessionSlot session;
  const auto env = core::map_env_reader({});
  rt.run(start_meeting_session(c, tap, session, slot, env, 1, std::string("zoom"), std::nullopt));
  ASSERT_TRUE(bus.wait_for(kSessionStartedEvent));
  bus.clear();

  tap.session_active->store(true);
  tap.transcript_flowing->store(true);
  rt.run(start_meeting_session(c, tap, session, slot, env, 2, std::nullopt, std::string("Standup")));
  ASSERT_TRUE(bus.wait_for(kSessionStartedEvent));
  const auto order = bus.names_among({kSessionEndedEvent, kErrorEvent, kStatusEvent, kSessionStartedEvent});
  EXPECT_EQ(order, (std::vector<std::string>{std::string(kSessionEndedEvent), std::string(kErrorEvent),
                                             std::string(kStatusEvent), std::string(kSessionStartedEvent)}));
  EXPECT_EQ(bus.of(kSessionEndedEvent).at(0)["meeting_id"], 1);
  EXPECT_FALSE(tap.session_active->load()) << "a session that is not live gets no audio";
  EXPECT_FALSE(tap.transcript_flowing->load());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->meeting_id, 2);

  const Json started = bus.of(kSessionStartedEvent).at(0);
  std::vector<std::string> keys;
  for (auto it = started.begin(); it != started.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "live_transcription_enabled", "meeting_id", "model", "provider",
                                            "started_at", "title"}));
  EXPECT_EQ(started["title"], "Standup");
  EXPECT_TRUE(started["app"].is_null());
  EXPECT_EQ(bus.of(kErrorEvent).at(0)["message"], kEngineLoadingMessage);
  EXPECT_EQ(bus.of(kStatusEvent).at(0)["error"], kEngineLoadingMessage);
  EXPECT_EQ(bus.of(kStatusEvent).at(0)["active"], true);
}

TEST(LiveConfig, EventTimesAndPayloadsReadBack) {
  using namespace std::chrono;
  const UtcTime base = db::test::at_utc("2024-05-01T12:00:00Z");
  EXPECT_EQ(event_time_text(base), "2024-05-01T12:00:00Z");
  EXPECT_EQ(event_time_text(base + milliseconds(120)), "2024-05-01T12:00:00.120Z");
  EXPECT_EQ(event_time_text(base + microseconds(1)), "2024-05-01T12:00:00.000001Z");

  MeetingTranscriptFinal f;
  f.meeting_id = 4;
  f.provider = "deepgram-live";
  f.item_id = "deepgram:0:1235";
  f.device_name = "Desk Mic";
  f.device_type = "input";
  f.transcript = "hello";
  f.captured_at = base + milliseconds(5);
  const Json j = f;
  EXPECT_EQ(j.dump(), R"({"captured_at":"2024-05-01T12:00:00.005Z","device_name":"Desk Mic","device_type":"input",)"
                      R"("item_id":"deepgram:0:1235","meeting_id":4,"model":null,"provider":"deepgram-live",)"
                      R"("speaker_name":null,"transcript":"hello"})");
  EXPECT_EQ(j.get<MeetingTranscriptFinal>(), f);
  const Json as_array = Json::array({4, "deepgram-live", nullptr, "deepgram:0:1235", "Desk Mic", "input", nullptr,
                                     "hello", "2024-05-01T12:00:00.005Z"});
  EXPECT_EQ(as_array.get<MeetingTranscriptFinal>(), f);
  EXPECT_THROW((void)Json::parse(R"({"meeting_id":"x"})").get<MeetingTranscriptFinal>(), std::exception);
}

}  // namespace
}  // namespace vistrel::audio::meeting_streaming::test
