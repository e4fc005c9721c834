#pragma once
// The data of "meeting_started" and "meeting_ended" as the speaker tasks read it. Publishers
// send an object with `meeting_id`, `app`, `title`, `detection_source`, a `timestamp` and, when
// known, `calendar_title` and `calendar_attendees` ("meeting_ended": `meeting_id`, `app`,
// `timestamp`). Data that does not decode is skipped by the subscription.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vistrel::events {

struct MeetingEventData {
  std::string app;
  std::string timestamp;  // RFC 3339 text; read, not used
  std::optional<std::string> calendar_title;
  std::optional<std::vector<std::string>> calendar_attendees;
  bool operator==(const MeetingEventData&) const = default;
};

// An object (other keys ignored; `app` and `timestamp` required, the two others absent or null)
// or an array of exactly the four values in order. Throws on anything else, which the bus's
// subscription turns into a skip.
void from_json(const nlohmann::ordered_json& j, MeetingEventData& out);
void from_json(const nlohmann::json& j, MeetingEventData& out);
void to_json(nlohmann::ordered_json& j, const MeetingEventData& data);

}  // namespace vistrel::events
