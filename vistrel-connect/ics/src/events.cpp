#include "vistrel/connect/ics_calendar/events.hpp"

#include <algorithm>

#include <date/date.h>
#include <fmt/format.h>
#include <libical/ical.h>
#include <nlohmann/json.hpp>

#include "vistrel/connect/ics_calendar/libical_read.hpp"
#include "vistrel/connect/meeting_link.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::connect {

namespace {

constexpr std::string_view kTarget = "vistrel_connect::ics_calendar";
constexpr std::int64_t kMaxWindowHours = 87'600;

// a <=> b for a whole-second instant against a nanosecond one, without converting `a` to
// nanoseconds (a feed may hold years that nanoseconds since 1970 cannot count).
std::strong_ordering compare(IcsInstant a, IcsNow b) {
  const auto b_secs = std::chrono::floor<std::chrono::seconds>(b);
  if (a != b_secs) return a <=> b_secs;
  return b == b_secs ? std::strong_ordering::equal : std::strong_ordering::less;
}

std::string format_rfc3339_seconds(IcsInstant t) {
  const auto day = std::chrono::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> tod{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count());
}

}  // namespace

std::string unfold_ics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' && i + 2 < text.size() && text[i + 1] == '\n' && (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      i += 3;
      continue;
    }
    if (c == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::vector<std::string> ics_attendee_values(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.starts_with("mailto:") ? v.substr(7) : v);
  return out;
}

std::string format_rfc3339_utc(IcsNow instant) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(instant);
  const auto nanos = (instant - secs).count();
  std::string out = format_rfc3339_seconds(IcsInstant{secs.time_since_epoch()});
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

nlohmann::json to_json(const CalendarEventItem& item) {
  nlohmann::json j = nlohmann::json::object();
  j["attendees"] = item.attendees;
  j["calendarName"] = item.calendar_name;
  j["end"] = item.end;
  j["endDisplay"] = item.end_display;
  j["id"] = item.id;
  j["isAllDay"] = item.is_all_day;
  j["location"] = item.location ? nlohmann::json(*item.location) : nlohmann::json(nullptr);
  j["meetingUrl"] = item.meeting_url ? nlohmann::json(*item.meeting_url) : nlohmann::json(nullptr);
  j["source"] = item.source;
  j["start"] = item.start;
  j["startDisplay"] = item.start_display;
  j["title"] = item.title;
  return j;
}

std::vector<CalendarEventItem> parse_ics_events(std::string_view feed, std::string_view calendar_name, IcsNow now,
                                                std::int64_t hours_back, std::int64_t hours_ahead) {
  std::vector<CalendarEventItem> items;
  auto parsed = ical::parse(unfold_ics(feed));
  if (!parsed.root) {
    log::warn(kTarget, "ics_calendar: failed to parse ICS: {}", parsed.error);
    return items;
  }
  const auto back = std::chrono::hours{std::clamp<std::int64_t>(hours_back, 0, kMaxWindowHours)};
  const auto ahead = std::chrono::hours{std::clamp<std::int64_t>(hours_ahead, 0, kMaxWindowHours)};
  const IcsNow window_start = now - back;
  const IcsNow window_end = now + ahead;

  for (auto* ev : ical::events_of(parsed.root.get())) {
    const auto dtstart = ical::read_datetime(ical::first_property(ev, ICAL_DTSTART_PROPERTY));
    if (!dtstart) continue;
    auto dtend = ical::read_datetime(ical::first_property(ev, ICAL_DTEND_PROPERTY));
    const bool all_day = dtstart->kind == IcsDateTimeKind::date;
    const auto start = resolve_ics_datetime(*dtstart);
    std::optional<IcsInstant> end;
    if (dtend) {
      end = resolve_ics_datetime(*dtend);
    } else if (all_day && start) {
      end = *start + date::days{1};
    } else {
      continue;
    }
    if (!start || !end) continue;
    if (compare(*end, window_start) < 0 || compare(*start, window_end) > 0) continue;

    CalendarEventItem item;
    auto text_of = [&](icalproperty_kind kind) { return ical::text_property(ev, kind); };
    const auto summary = text_of(ICAL_SUMMARY_PROPERTY);
    item.title = summary ? *summary : "(no title)";
    item.location = text_of(ICAL_LOCATION_PROPERTY);
    const auto url = text_of(ICAL_URL_PROPERTY);
    item.meeting_url = normalize_meeting_url(url);
    if (!item.meeting_url) item.meeting_url = find_meeting_url(item.location);
    if (!item.meeting_url) item.meeting_url = find_meeting_url(text_of(ICAL_DESCRIPTION_PROPERTY));
    item.start = format_rfc3339_seconds(*start) + "+00:00";
    item.end = format_rfc3339_seconds(*end) + "+00:00";
    if (const auto uid = text_of(ICAL_UID_PROPERTY)) {
      item.id = "ics-" + *uid;
    } else {
      item.id = fmt::format("ics-{}-{}", calendar_name, start->time_since_epoch().count());
    }
    std::vector<std::string> attendees;
    for (auto* p = icalcomponent_get_first_property(ev, ICAL_ATTENDEE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(ev, ICAL_ATTENDEE_PROPERTY)) {
      attendees.push_back(ical::text_value(p).value_or(""));
    }
    item.attendees = ics_attendee_values(attendees);
    if (all_day) {
      item.start_display = item.end_display = "All day";
    } else {
      item.start_display = format_local_clock(*start);
      item.end_display = format_local_clock(*end);
    }
    item.calendar_name = std::string(calendar_name);
    item.is_all_day = all_day;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace vistrel::connect
