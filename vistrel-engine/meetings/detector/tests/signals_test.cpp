// Decoding of the detector's bus messages: objects and positional arrays, defaults, null as
// missing, duplicate keys and wrong types refused.
#include "vistrel/engine/meetings/detector/signals.hpp"

#include <gtest/gtest.h>

namespace vistrel::engine::meetings::detector {
namespace {

TEST(MeetingSignals, CalendarEventsDecodeWithDefaultsOrNotAtAll) {
  struct Case {
    std::string json;
    std::optional<std::vector<CalendarEventSignal>> expected;  // nullopt: does not decode
  };
  using Ev = CalendarEventSignal;
  const std::vector<Case> cases = {
      {R"([{"title":"Standup","start":"2024-05-01T09:00:00Z","end":"2024-05-01T09:15:00Z"}])",
       std::vector<Ev>{{"Standup", "2024-05-01T09:00:00Z", "2024-05-01T09:15:00Z"}}},
      {R"([{"title":"A","start":"s","end":"e","attendees":["x","y"],"isAllDay":true,"location":"room 1"}])",
       std::vector<Ev>{{"A", "s", "e", {"x", "y"}, true}}},
      {R"([{"title":"A","start":"s","end":"e","attendees":null,"isAllDay":null}])", std::vector<Ev>{{"A", "s", "e"}}},
      {R"([["A","s","e"],["B","s2","e2",["z"],false]])",
       std::vector<Ev>{{"A", "s", "e"}, {"B", "s2", "e2", {"z"}, false}}},
      {R"([])", std::vector<Ev>{}},
      {R"([{"start":"s","end":"e"}])", std::nullopt},
      {R"([{"title":"A","end":"e"}])", std::nullopt},
      {R"([{"title":"A","start":"s"}])", std::nullopt},
      {R"([{"title":null,"start":"s","end":"e"}])", std::nullopt},
      {R"([{"title":"A","title":"B","start":"s","end":"e"}])", std::nullopt},
      {R"([{"title":"A","start":"s","end":"e","isAllDay":"yes"}])", std::nullopt},
      {R"([{"title":"A","start":"s","end":"e","attendees":[1]}])", std::nullopt},
      {R"([["A","s"]])", std::nullopt},
      {R"({"title":"A","start":"s","end":"e"})", std::nullopt},
      {R"("events")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_calendar_events(c.json);
    if (c.expected) {
      ASSERT_TRUE(got) << c.json << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected) << c.json;
    } else {
      EXPECT_FALSE(got) << c.json;
    }
  }
}

TEST(MeetingSignals, StopAndAutoEndMessages) {
  const std::vector<std::pair<std::string, std::optional<DetectorStopSignal>>> stops = {
      {R"({"meeting_id":7,"app":"zoom.us"})", DetectorStopSignal(7, "zoom.us")},
      {R"({"app":"zoom.us","meeting_id":7,"extra":[1]})", DetectorStopSignal(7, "zoom.us")},
      {R"([7,"zoom.us"])", DetectorStopSignal(7, "zoom.us")},
      {R"({"meeting_id":7,"meeting_id":8,"app":"zoom.us"})", std::nullopt},
      {R"({"meeting_id":7})", std::nullopt},
      {R"({"meeting_id":"7","app":"zoom.us"})", std::nullopt},
      {R"({"meeting_id":7,"app":null})", std::nullopt},
      {R"([7,"zoom.us",1])", std::nullopt},
  };
  for (const auto& [text, expected] : stops) {
    auto got = decode_detector_stop(text);
    EXPECT_EQ(got.has_value(), expected.has_value()) << text;
    if (got && expected) {
      EXPECT_EQ(*got, *expected) << text;
    }
  }
  const std::vector<std::pair<std::string, std::optional<MeetingAutoEndRequest>>> requests = {
      {R"({"meeting_id":3,"reason":"no_transcript"})", MeetingAutoEndRequest(3, "no_transcript")},
      {R"({"meeting_id":3,"reason":null})", MeetingAutoEndRequest(3, std::nullopt)},
      {R"({"meeting_id":3})", MeetingAutoEndRequest(3, std::nullopt)},
      {R"([3,null])", MeetingAutoEndRequest(3, std::nullopt)},
      {R"([3,"idle"])", MeetingAutoEndRequest(3, "idle")},
      {R"({"meeting_id":3,"meeting_id":3})", std::nullopt},
      {R"({"reason":"idle"})", std::nullopt},
      {R"({"meeting_id":3,"reason":5})", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (const auto& [text, expected] : requests) {
    auto got = decode_auto_end_request(text);
    EXPECT_EQ(got.has_value(), expected.has_value()) << text;
    if (got && expected) {
      EXPECT_EQ(*got, *expected) << text;
    }
  }
}

}  // namespace
}  // namespace vistrel::engine::meetings::detector
