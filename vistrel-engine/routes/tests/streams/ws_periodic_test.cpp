// /ws/health, /ws/metrics and /ws/meeting-status on the virtual clock.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "streams_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

events::EventManager& bus() { return events::EventManager::instance(); }

std::string body_of(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(WsHealthMetrics, HealthIsTheHealthRoutesTextAtOnceAndEveryFiveSeconds) {
  StreamsHarness h;
  auto c = h.open("/ws/health");
  auto first = c->next();
  ASSERT_TRUE(first);
  std::string http =
      body_of(h.raw("GET /health?timezone=utc HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(*first, http);
  EXPECT_THAT(*first, HasSubstr(R"("verbose_instructions":)"));  // always there, null when none
  EXPECT_THAT(*first, Not(HasSubstr(R"("monitors")")));
  c->send("chatter is ignored");
  h.advance(4900ms);
  EXPECT_FALSE(c->next(100ms));
  h.advance(100ms);
  EXPECT_TRUE(c->next());
  h.advance(5s);
  EXPECT_TRUE(c->next());
  EXPECT_FALSE(c->ended());
}

TEST(WsHealthMetrics, MetricsKeysAreSortedAndComeAtOnceAndEveryHalfSecond) {
  StreamsHarness h;
  {
    auto c = h.open("/ws/metrics");
    EXPECT_EQ(c->next(),
              R"({"audio":{"audio_level_rms":0.0,"chunks_sent":0,"device_levels":{},"total_words":0,"vad_passed":0,)"
              R"("vad_rejected":0},"vision":{"frames_captured":0,"ocr_completed":0,"ocr_queue_depth":0}})");
  }
  std::vector<float> loud(480, 0.5f), quiet(480, 0.1f);
  h.audio_metrics().record_level("Zoom Mic (input)", loud);
  h.audio_metrics().record_level("AirPods (output)", quiet);
  h.audio_metrics().chunks_sent = 7;
  h.audio_metrics().vad_passed = 3;
  h.vision_metrics().frames_captured = 11;
  auto c = h.open("/ws/metrics");
  auto m = c->next();
  ASSERT_TRUE(m);
  auto j = nlohmann::ordered_json::parse(*m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["audio"]["device_levels"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"AirPods (output)", "Zoom Mic (input)"}));
  EXPECT_EQ(j["audio"]["chunks_sent"], 7);
  EXPECT_EQ(j["audio"]["vad_passed"], 3);
  EXPECT_EQ(j["vision"]["frames_captured"], 11);
  EXPECT_NEAR(j["audio"]["device_levels"]["Zoom Mic (input)"].get<double>(), 0.5, 1e-3);
  c->send(R"({"name":"ignored"})");
  h.advance(499ms);
  EXPECT_FALSE(c->next(100ms));
  h.advance(1ms);
  EXPECT_TRUE(c->next());
  // A late tick fires at once; the missed ones follow back to back.
  h.advance(1500ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c->next()) << i;
  c->close();
  EXPECT_TRUE(eventually([&] { return h.ws_count() == 0; }));
}

// ---- /ws/meeting-status ----

api::MeetingStatusResponse status(bool active, std::optional<std::int64_t> id = std::nullopt) {
  api::MeetingStatusResponse s;
  s.active = active;
  s.manual = active;
  s.manual_active = active;
  s.active_meeting_id = id;
  if (active) s.meeting_app = "Zoom";
  return s;
}

nlohmann::ordered_json as_json(const api::MeetingStatusResponse& s) {
  return nlohmann::ordered_json::parse(api::meeting_status_to_json(s));
}

class WsMeetingStatus : public ::testing::Test {
 protected:
  void TearDown() override { websocket::set_meeting_status_source({}); }
};

TEST_F(WsMeetingStatus, InitialStatusThenEveryChangeInOrderAndBadDataIsSkipped) {
  StreamsHarness h;
  websocket::set_meeting_status_source(
      [](std::shared_ptr<server::AppState>) -> asio::awaitable<std::expected<api::MeetingStatusResponse, std::string>> {
        co_return status(false);
      });
  auto c = h.open("/ws/meeting-status");
  EXPECT_EQ(c->next(), R"({"active":false,"manual":false,"manualActive":false,"activeMeetingId":null,)"
                       R"("stoppableMeetingId":null,"meetingApp":null,"detectionSource":null})");
  ASSERT_TRUE(bus().send("meeting_status_changed", as_json(status(true, 4))));
  ASSERT_TRUE(bus().send("meeting_status_changed", nlohmann::ordered_json::parse(R"({"active":true})")));
  ASSERT_TRUE(bus().send("meeting_status_changed", nlohmann::ordered_json::parse(R"("not a status")")));
  ASSERT_TRUE(bus().send("meeting_status_changed", as_json(status(false))));
  ASSERT_TRUE(
      bus().send("meeting_status_changed",
                 nlohmann::ordered_json::parse(R"({"active":true,"manual":false,"manualActive":false,"x":1})")));
  ASSERT_TRUE(
      bus().send("meeting_status_changed", nlohmann::ordered_json::parse(R"([true,true,false,9,null,"Meet",null])")));
  EXPECT_EQ(c->next(), api::meeting_status_to_json(status(true, 4)));
  EXPECT_EQ(c->next(), api::meeting_status_to_json(status(false)));
  EXPECT_EQ(c->next(), R"({"active":true,"manual":false,"manualActive":false,"activeMeetingId":null,)"
                       R"("stoppableMeetingId":null,"meetingApp":null,"detectionSource":null})");
  EXPECT_EQ(c->next(), R"({"active":true,"manual":true,"manualActive":false,"activeMeetingId":9,)"
                       R"("stoppableMeetingId":null,"meetingApp":"Meet","detectionSource":null})");
  EXPECT_FALSE(c->next(100ms));
}

TEST_F(WsMeetingStatus, AChangeMadeWhileTheInitialStatusIsBuiltStillArrives) {
  StreamsHarness h;
  websocket::set_meeting_status_source(
      [](std::shared_ptr<server::AppState>) -> asio::awaitable<std::expected<api::MeetingStatusResponse, std::string>> {
        (void)bus().send("meeting_status_changed", as_json(status(true, 1)));
        co_return status(false);
      });
  auto c = h.open("/ws/meeting-status");
  EXPECT_EQ(c->next(), api::meeting_status_to_json(status(false)));
  EXPECT_EQ(c->next(), api::meeting_status_to_json(status(true, 1)));
}

TEST_F(WsMeetingStatus, WithoutASourceTheStreamOpensWithoutAnInitialStatus) {
  vistrel::testing::ScopedLogCapture logs;
  StreamsHarness h;
  auto c = h.open("/ws/meeting-status");
  EXPECT_FALSE(c->next(200ms));
  EXPECT_EQ(logs->count(log::Level::debug, "meeting status unavailable: meetings are not in this build"), 1u);
  ASSERT_TRUE(bus().send("meeting_status_changed", as_json(status(true, 2))));
  EXPECT_EQ(c->next(), api::meeting_status_to_json(status(true, 2)));
}

TEST_F(WsMeetingStatus, PingsComeAfterFifteenQuietSecondsAndAClientMessagePutsThemOff) {
  StreamsHarness h;
  auto c = h.open("/ws/meeting-status");
  c->pump(50ms);
  h.advance(10s);
  c->send("hello");
  c->pump(50ms);
  h.advance(10s);
  c->pump(50ms);
  EXPECT_EQ(c->pings(), 0u);
  h.advance(5s);
  EXPECT_TRUE(eventually([&] {
    c->pump(10ms);
    return c->pings() == 1;
  }));
  // Eleven idle minutes (the bus forgets names idle for ten): a change still arrives.
  for (int i = 0; i < 44; ++i) h.clock().advance(15s);
  ASSERT_TRUE(bus().send("meeting_status_changed", as_json(status(true, 3))));
  EXPECT_EQ(c->next(), api::meeting_status_to_json(status(true, 3)));
}

}  // namespace
}  // namespace vistrel::engine::routes::test
