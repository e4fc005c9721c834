#pragma once
// Which captured records a restricted pipe may read: the app, window, content-type, time-of-day
// and day rules of its permission record, applied by the routes that hand out records.
//   app:     a rule's value is contained in the record's lower-cased app name; a deny match
//            refuses; with allow rules one of them must match;
//   window:  the same containment, letter case as written;
//   content: exact ("ocr", "audio", "input", "accessibility");
//   time and days: on the record's local time; a start later than the end runs past midnight.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/pipes/permissions.hpp"

namespace vistrel::pipes {

inline constexpr std::string_view kKnownContentTypes[] = {"ocr", "audio", "input", "accessibility"};

// A record's local time: weekday 0 = Monday .. 6 = Sunday.
struct LocalTimeOfDay {
  unsigned weekday = 0;
  unsigned hour = 0;
  unsigned minute = 0;
};
// The instant in the process's local time zone (TZ).
LocalTimeOfDay local_time_of(std::chrono::system_clock::time_point instant);

class PipeRecordFilter {
 public:
  explicit PipeRecordFilter(const PipePermissions& record);

  const std::string& pipe_name() const { return pipe_name_; }
  // False when no rule limits which records may be read.
  bool restricts_records() const { return restricts_; }

  bool app_allowed(std::string_view app_name) const;
  bool window_allowed(std::string_view window_name) const;
  bool content_allowed(std::string_view content_type) const;
  bool time_allowed(const LocalTimeOfDay& t) const;
  bool time_allowed(std::chrono::system_clock::time_point instant) const;
  bool has_content_rules() const { return !content_allow_.empty() || !content_deny_.empty(); }
  bool has_app_or_window_rules() const;
  bool has_time_rules() const { return time_range_.has_value() || days_.has_value(); }

  // App and window (absent names read as empty) and time; content is checked by the caller.
  bool allows(std::optional<std::string_view> app_name, std::optional<std::string_view> window_name,
              std::optional<std::chrono::system_clock::time_point> instant) const;

  // The known content types that pass the content rules, in the order above.
  std::vector<std::string> allowed_content_types() const;

  // The body of the 403 a route answers for a record the pipe may not read.
  std::string refusal_text() const;

 private:
  std::string pipe_name_;
  std::vector<std::string> app_allow_, app_deny_, window_allow_, window_deny_, content_allow_, content_deny_;
  std::optional<TimeOfDayRange> time_range_;
  std::optional<std::set<std::uint8_t>> days_;
  bool restricts_ = false;
};

}  // namespace vistrel::pipes
