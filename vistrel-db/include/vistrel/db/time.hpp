#pragma once
// Time texts of the database. Every writer stores UTC as
// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00 so that time texts compare in time order.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::db {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The stored form: RFC 3339 in UTC with "+00:00" and no fraction when the sub-second part
// is zero, else the fewest of 3, 6 and 9 digits that hold it exactly.
std::string format_db_timestamp(UtcTime t);
// format_db_timestamp of the current time.
std::string now_db_timestamp();
// "%Y-%m-%dT%H:%M:%S%.3fZ": for messages and JSON only, never stored or bound.
std::string format_utc_millis(UtcTime t);

// A strict RFC 3339 date-time with an offset ("T", "t" or one space between date and time;
// seconds up to 60; fraction digits past the ninth ignored; "Z", "z" or +hh:mm / -hh:mm).
// Returns the instant, or nothing when the text is not such a date-time.
struct ParsedRfc3339 {
  UtcTime instant;           // the UTC instant (a leap second reads as :59 of that minute)
  bool leap_second = false;  // the text named second 60
};
std::optional<ParsedRfc3339> parse_rfc3339(std::string_view text);

// A date-time text that parses as RFC 3339 is rewritten as the same instant in the stored
// form (UTC, "+00:00"); any other text comes back unchanged. Never fails.
std::string normalize_timestamp_text(std::string_view text);

// The reader of UTC date-time columns for TEXT values: RFC 3339 first, then SQLite's own
// forms ("YYYY-MM-DD HH:MM[:SS[.fff]]", with "T" or a space, optional "Z" or offset; no
// offset means UTC) and a bare date "YYYY-MM-DD" (midnight UTC).
std::optional<UtcTime> parse_utc_datetime_text(std::string_view text);
// A REAL column value read as a Julian day number.
UtcTime julian_day_to_utc(double jd);

}  // namespace vistrel::db
