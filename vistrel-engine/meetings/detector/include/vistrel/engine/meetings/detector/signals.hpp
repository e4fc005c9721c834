#pragma once
// The bus messages that steer the detector, decoded from their JSON text by the strict reader:
// an object (by key; other keys ignored; a key given twice fails; null counts as missing) or an
// array of the fields in order. Anything else does not decode.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/json_error.hpp"

namespace vistrel::engine::meetings::detector {

inline constexpr std::string_view kCalendarEventsEvent = "calendar_events";
inline constexpr std::string_view kDetectorStopEvent = "detector_stop_tracking";
inline constexpr std::string_view kAutoEndRequestedEvent = "meeting_auto_end_requested";

struct CalendarEventSignal {
  CalendarEventSignal() = default;
  CalendarEventSignal(std::string title, std::string start, std::string end, std::vector<std::string> attendees = {},
                      bool is_all_day = false)
      : title(std::move(title)),
        start(std::move(start)),
        end(std::move(end)),
        attendees(std::move(attendees)),
        is_all_day(is_all_day) {}
  std::string title;
  std::string start;  // RFC 3339 text, parsed when used
  std::string end;
  std::vector<std::string> attendees;  // empty when missing
  bool is_all_day = false;             // "isAllDay"
  bool operator==(const CalendarEventSignal&) const = default;
};

struct DetectorStopSignal {
  DetectorStopSignal() = default;
  DetectorStopSignal(std::int64_t id, std::string app) : meeting_id(id), app(std::move(app)) {}
  std::int64_t meeting_id = 0;
  std::string app;
  bool operator==(const DetectorStopSignal&) const = default;
};

struct MeetingAutoEndRequest {
  MeetingAutoEndRequest() = default;
  MeetingAutoEndRequest(std::int64_t id, std::optional<std::string> reason)
      : meeting_id(id), reason(std::move(reason)) {}
  std::int64_t meeting_id = 0;
  std::optional<std::string> reason;
  bool operator==(const MeetingAutoEndRequest&) const = default;
};

// The data of "calendar_events": an array of events.
std::expected<std::vector<CalendarEventSignal>, core::JsonError> decode_calendar_events(std::string_view json);
std::expected<CalendarEventSignal, core::JsonError> decode_calendar_event(std::string_view json);
std::expected<DetectorStopSignal, core::JsonError> decode_detector_stop(std::string_view json);
std::expected<MeetingAutoEndRequest, core::JsonError> decode_auto_end_request(std::string_view json);

}  // namespace vistrel::engine::meetings::detector
