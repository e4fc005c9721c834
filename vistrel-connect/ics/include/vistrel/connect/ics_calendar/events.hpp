#pragma once
// One subscribed iCalendar feed to the event items of a window around now. Pure apart from
// the process-wide set of zone names already warned about.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/connect/ics_calendar/timezone.hpp"

namespace vistrel::connect {

struct CalendarEventItem {
  std::string id;     // "ics-<UID>", or "ics-<calendar>-<unix start>"
  std::string title;  // SUMMARY, "(no title)" without one
  std::string start;  // RFC 3339, "+00:00"
  std::string end;
  std::string start_display;  // "All day" or "%-I:%M %p" in the machine's zone
  std::string end_display;
  std::vector<std::string> attendees;
  std::optional<std::string> location;
  std::optional<std::string> meeting_url;
  std::string calendar_name;
  bool is_all_day = false;
  std::string source = "ics";

  friend bool operator==(const CalendarEventItem&, const CalendarEventItem&) = default;
};

// The wire object: keys "attendees" ... "title" in byte order, null for absent values.
nlohmann::json to_json(const CalendarEventItem& item);

using IcsNow = std::chrono::sys_time<std::chrono::nanoseconds>;

// Hour counts are clamped to 0..87,600 (ten years) before the window is formed. A feed that
// does not parse gives one warning and an empty list.
std::vector<CalendarEventItem> parse_ics_events(std::string_view feed, std::string_view calendar_name, IcsNow now,
                                                std::int64_t hours_back, std::int64_t hours_ahead);

// Removes RFC 5545 line folds: CR LF or a bare LF followed by one space or tab.
std::string unfold_ics(std::string_view text);

// The attendee values with a leading "mailto:" (exactly, lower case) removed.
std::vector<std::string> ics_attendee_values(const std::vector<std::string>& values);

// RFC 3339 in UTC with "+00:00" and the shortest exact fraction of 3, 6 or 9 digits.
std::string format_rfc3339_utc(IcsNow instant);

}  // namespace vistrel::connect
