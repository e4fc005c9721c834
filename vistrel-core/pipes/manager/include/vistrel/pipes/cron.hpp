#pragma once
// Seven-field cron expressions evaluated in a local time zone: second, minute, hour, day of
// month, month, day of week (1 = Sunday .. 7 = Saturday), year (1970-2099). Fields take "*",
// "?" (day fields only), numbers, names (jan..dec, sun..sat, tues, thurs and the full names, any
// case), ranges "a-b", steps "*/n" and "a-b/n" or "a/n", and comma lists. When both day fields
// are restricted a day must match both.
#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace date {
class time_zone;
}

namespace vistrel::pipes {

enum class CronErrorKind : std::uint8_t {
  fields,  // not seven fields
  field,   // a field that does not parse or is out of range
};
std::string_view kind_name(CronErrorKind kind);

struct CronError {
  CronErrorKind kind = CronErrorKind::field;
  std::string context;  // the expression
  std::string message;  // e.g. "day of week: 0 is out of range 1-7"
  std::string to_string() const;
};
static_assert(runtime::ComponentError<CronError>);

inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2099;

class CronSchedule {
 public:
  const std::string& expression() const { return text_; }
  friend bool operator==(const CronSchedule& a, const CronSchedule& b) { return a.text_ == b.text_; }

 private:
  friend std::expected<CronSchedule, CronError> parse_cron(std::string_view text);
  friend std::optional<std::chrono::sys_seconds> next_after(const CronSchedule& cron, std::chrono::sys_seconds instant,
                                                            const date::time_zone* zone);

  std::string text_;
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1..31
  std::bitset<13> months_;         // 1..12
  std::bitset<8> days_of_week_;    // 1..7, 1 = Sunday
  std::bitset<kCronLastYear - kCronFirstYear + 1> years_;
  bool any_day_of_month_ = true;
  bool any_day_of_week_ = true;
};

// Exactly seven whitespace-separated fields.
std::expected<CronSchedule, CronError> parse_cron(std::string_view text);

// The first time the expression names strictly after `instant`, read in `zone` (nullptr: the
// local zone). A local time that does not exist (clocks go forward) is skipped; a local time
// that happens twice (clocks go back) fires once, at its first occurrence. None when no time
// up to the end of 2099 matches.
std::optional<std::chrono::sys_seconds> next_after(const CronSchedule& cron, std::chrono::sys_seconds instant,
                                                   const date::time_zone* zone = nullptr);

// The zone schedules are read in: TZ when it names a zone, else the system's, else UTC.
const date::time_zone* local_time_zone();

}  // namespace vistrel::pipes
