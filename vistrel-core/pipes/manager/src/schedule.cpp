#include "vistrel/pipes/schedule.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "vistrel/core/window_pattern.hpp"

namespace vistrel::pipes {

namespace {

using std::chrono::seconds;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) { return core::trim_unicode_whitespace(s); }

// Digits only, with an optional leading "+", not empty.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// An RFC 3339 date-time with a zone ("Z", "z" or +hh:mm / -hh:mm), "T", "t" or a space before
// the time, optional fraction digits (past the ninth ignored). The parser of the database's time
// texts sits in a higher layer than the pipes.
std::optional<ScheduleTime> read_rfc3339(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-dd?dd:dd:dd";
  if (s.size() < kShape.size() + 1) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = s[i];
    const bool ok = kShape[i] == 'd'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                    : kShape[i] == '?' ? (c == 'T' || c == 't' || c == ' ')
                                       : c == kShape[i];
    if (!ok) return std::nullopt;
  }
  const auto num = [&s](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const date::year_month_day ymd{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(5, 2))},
                                 date::day{static_cast<unsigned>(num(8, 2))}};
  const int h = num(11, 2);
  const int mi = num(14, 2);
  int sec = num(17, 2);
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second reads as the last second of its minute
  std::size_t i = kShape.size();
  std::int64_t nanos = 0;
  if (s[i] == '.') {
    ++i;
    const std::size_t first = i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == first) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::chrono::minutes offset{0};
  const std::string_view zone = s.substr(std::min(i, s.size()));
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             zone.find_first_not_of("0123456789", 1) == 3 &&
             zone.substr(4).find_first_not_of("0123456789") == std::string_view::npos) {
    const int oh = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int om = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (oh > 23 || om > 59) return std::nullopt;
    offset = std::chrono::minutes{(zone[0] == '-' ? -1 : 1) * (oh * 60 + om)};
  } else {
    return std::nullopt;
  }
  const auto whole = date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + seconds{sec} - offset;
  // The clock counts nanoseconds in 64 bits: years far outside 1678-2261 do not fit.
  if (whole <= date::floor<seconds>(ScheduleTime::min()) || whole >= date::floor<seconds>(ScheduleTime::max())) {
    return std::nullopt;
  }
  return std::chrono::time_point_cast<ScheduleTime::duration>(whole) +
         std::chrono::duration_cast<ScheduleTime::duration>(std::chrono::nanoseconds{nanos});
}

struct ClockTime {
  std::uint64_t hour = 0;
  std::uint64_t minute = 0;
};

std::optional<std::uint64_t> apply_meridiem(std::uint64_t h, std::string_view meridiem) {
  if (meridiem == "am") {
    if (h > 12) return std::nullopt;
    return h == 12 ? 0 : h;
  }
  if (meridiem == "pm") {
    if (h > 12) return std::nullopt;
    return h == 12 ? 12 : h + 12;
  }
  if (h > 23) return std::nullopt;
  return h;
}

// The time of a day-and-time phrase ("9am", "9 a.m.", "17", "9:00am").
std::optional<ClockTime> read_hour(std::string_view time_text) {
  std::string t(time_text);
  for (auto [from, to] : std::array<std::pair<std::string_view, std::string_view>, 6>{
           {{" a.m.", "am"}, {" p.m.", "pm"}, {" a.m", "am"}, {" p.m", "pm"}, {" am", "am"}, {" pm", "pm"}}}) {
    replace_all(t, from, to);
  }
  std::erase(t, ' ');
  std::string_view rest = t;
  std::string_view meridiem;
  if (rest.ends_with("am") || rest.ends_with("pm")) {
    meridiem = rest.substr(rest.size() - 2);
    rest.remove_suffix(2);
  }
  const auto colon = rest.find(':');
  const auto h = read_unsigned(rest.substr(0, colon));
  std::optional<std::uint64_t> m = std::uint64_t{0};
  if (colon != std::string_view::npos) m = read_unsigned(rest.substr(colon + 1));
  if (h && m && *m <= 59) {
    if (auto hour = apply_meridiem(*h, meridiem)) return ClockTime{*hour, *m};
  }
  // Second reading, on the text as given.
  std::string_view raw = time_text;
  if (raw.ends_with("am") || raw.ends_with("pm")) {
    const std::string_view mer = raw.substr(raw.size() - 2);
    const auto n = read_unsigned(trim(raw.substr(0, raw.size() - 2)));
    if (!n) return std::nullopt;
    if (auto hour = apply_meridiem(*n, mer)) return ClockTime{*hour, 0};
    return std::nullopt;
  }
  const auto n = read_unsigned(raw);
  if (n && *n < 24) return ClockTime{*n, 0};
  return std::nullopt;
}

std::optional<CronSchedule> read_day_and_time(std::string_view text) {
  std::string lower = ascii_lower(text);
  std::string_view l = lower;
  if (l.starts_with("every")) l.remove_prefix(5);
  l = trim(l);
  const auto at = l.find(" at ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view day = trim(l.substr(0, at));
  const auto time = read_hour(trim(l.substr(at + 4)));
  if (!time || time->minute != 0) return std::nullopt;
  struct DayWord {
    std::string_view short_word;
    std::string_view long_word;
    std::string_view field;
  };
  static constexpr DayWord kDays[] = {
      {"day", "daily", "*"},      {"mon", "monday", "MON"}, {"tue", "tuesday", "TUE"},  {"wed", "wednesday", "WED"},
      {"thu", "thursday", "THU"}, {"fri", "friday", "FRI"}, {"sat", "saturday", "SAT"}, {"sun", "sunday", "SUN"},
  };
  for (const auto& d : kDays) {
    if (day == d.short_word || day == d.long_word) {
      auto cron = parse_cron(fmt::format("0 0 {} * * {} *", time->hour, d.field));
      if (!cron) return std::nullopt;
      return std::move(*cron);
    }
  }
  return std::nullopt;
}

std::size_t word_count(std::string_view s) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : s) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

}  // namespace

std::optional<std::uint64_t> parse_interval_schedule(std::string_view text) {
  const std::string lower = ascii_lower(trim(text));
  std::string_view t = lower;
  if (t.size() > 4 && t.starts_with("every")) t = trim(t.substr(5));
  struct Unit {
    std::array<std::string_view, 4> suffixes;
    std::uint64_t seconds;
  };
  static constexpr Unit kUnits[] = {
      {{"h", "hr", "hours", "hour"}, 3600},
      {{"m", "min", "mins", "minutes"}, 60},
      {{"s", "sec", "seconds", ""}, 1},
  };
  for (const auto& unit : kUnits) {
    for (std::string_view suffix : unit.suffixes) {
      if (suffix.empty() || !t.ends_with(suffix)) continue;
      // Only the first suffix present counts.
      const auto n = read_unsigned(trim(t.substr(0, t.size() - suffix.size())));
      if (n && *n <= std::numeric_limits<std::uint64_t>::max() / unit.seconds) return *n * unit.seconds;
      break;
    }
  }
  return std::nullopt;
}

PipeSchedule parse_pipe_schedule(std::string_view text) {
  const std::string_view t = trim(text);
  const std::string lower = ascii_lower(t);
  if (lower == "manual") return {PipeSchedule::Manual{}};
  if (t.starts_with("at ") || t.starts_with("AT ")) {
    if (auto instant = read_rfc3339(trim(t.substr(3)))) return {PipeSchedule::At{*instant}};
  }
  if (lower == "daily") return {PipeSchedule::Interval{86400}};
  if (lower == "weekly" || lower == "every week") return {PipeSchedule::Interval{604800}};
  if (auto seconds = parse_interval_schedule(t)) return {PipeSchedule::Interval{*seconds}};
  if (auto cron = read_day_and_time(t)) return {PipeSchedule::Cron{std::move(*cron)}};
  std::string expression;
  switch (word_count(t)) {
    case 5:
      expression = fmt::format("0 {} *", t);
      break;
    case 6:
      expression = fmt::format("{} *", t);
      break;
    default:
      expression = std::string(t);
      break;
  }
  if (auto cron = parse_cron(expression)) return {PipeSchedule::Cron{std::move(*cron)}};
  return {PipeSchedule::Manual{}};
}

bool schedule_due(const PipeSchedule& schedule, ScheduleTime last_run, ScheduleTime now, const date::time_zone* zone) {
  if (const auto* interval = std::get_if<PipeSchedule::Interval>(&schedule.value)) {
    const auto elapsed = now > last_run ? now - last_run : ScheduleTime::duration::zero();
    const auto whole = std::chrono::duration_cast<seconds>(elapsed);
    return static_cast<std::uint64_t>(whole.count()) >= interval->seconds;
  }
  if (const auto* at = std::get_if<PipeSchedule::At>(&schedule.value)) {
    return at->instant <= now && now - at->instant <= std::chrono::hours{1} && last_run < at->instant;
  }
  if (const auto* cron = std::get_if<PipeSchedule::Cron>(&schedule.value)) {
    const bool has_run = last_run != ScheduleTime{};
    const ScheduleTime start =
        has_run ? std::max(last_run, now - std::chrono::hours{12}) : now - std::chrono::minutes{5};
    const auto next = next_after(cron->cron, std::chrono::floor<seconds>(start), zone);
    return next && *next <= now;
  }
  return false;
}

std::optional<ScheduleTime> next_schedule_time(const PipeSchedule& schedule, ScheduleTime after,
                                               const date::time_zone* zone) {
  if (const auto* interval = std::get_if<PipeSchedule::Interval>(&schedule.value)) {
    // The clock holds about 292 years of nanoseconds: a later time is none.
    const auto limit = std::chrono::duration_cast<seconds>(ScheduleTime::duration::max()).count();
    if (interval->seconds >= static_cast<std::uint64_t>(limit)) return std::nullopt;
    const seconds every{static_cast<std::int64_t>(interval->seconds)};
    if (after > ScheduleTime::max() - every) return std::nullopt;
    return after + every;
  }
  if (const auto* at = std::get_if<PipeSchedule::At>(&schedule.value)) {
    if (at->instant > after) return at->instant;
    return std::nullopt;
  }
  if (const auto* cron = std::get_if<PipeSchedule::Cron>(&schedule.value)) {
    if (auto next = next_after(cron->cron, std::chrono::floor<seconds>(after), zone)) return ScheduleTime{*next};
  }
  return std::nullopt;
}

}  // namespace vistrel::pipes
