#pragma once
// Placing iCalendar DTSTART/DTEND values on the time line: by IANA name, by Windows zone name,
// or in the machine's zone. Zones inside a feed (VTIMEZONE) are never read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace date {
class time_zone;
}

namespace vistrel::connect {

using IcsInstant = std::chrono::sys_seconds;

// A local date-time as written in the feed (no zone applied yet).
struct IcsLocalDateTime {
  int year = 1970;
  unsigned month = 1, day = 1;
  unsigned hour = 0, minute = 0, second = 0;
  friend bool operator==(const IcsLocalDateTime&, const IcsLocalDateTime&) = default;
};

enum class IcsDateTimeKind : std::uint8_t { date, utc, floating, zoned };

// One DTSTART or DTEND value: a DATE (time fields 0), a UTC, floating or zoned date-time.
struct IcsDateTime {
  IcsDateTimeKind kind = IcsDateTimeKind::floating;
  IcsLocalDateTime value;
  std::string tzid;  // zoned only
};

// The Windows zone names known by exact, case-sensitive text, and their IANA names.
std::span<const std::pair<std::string_view, std::string_view>> windows_zone_table() noexcept;

// The instant a value denotes: DATE at 00:00 UTC, UTC as is, floating in the machine's zone,
// zoned by IANA name, else by the Windows table, else (one warning per text and process) in the
// machine's zone. A repeated local hour gives the earlier instant; a skipped one uses the
// offset in force before the gap. nullopt: not a calendar date.
std::optional<IcsInstant> resolve_ics_datetime(const IcsDateTime& value);

// The machine's zone: TZ when it names a zone, else /etc/localtime, else UTC (nullptr only
// when no zone data can be read at all).
const date::time_zone* machine_time_zone();

// "%-I:%M %p" of the instant in the machine's zone ("9:05 AM").
std::string format_local_clock(IcsInstant instant);

// Local date-time in `zone` to UTC under the rules above (zone nullptr: UTC).
std::optional<IcsInstant> local_to_instant(const IcsLocalDateTime& local, const date::time_zone* zone);

}  // namespace vistrel::connect
