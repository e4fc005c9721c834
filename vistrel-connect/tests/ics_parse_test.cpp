// Feed text to event items (the suite runs with TZ=Europe/Berlin).
#include <limits>
#include <string>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/connect/ics_calendar/events.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::connect {
namespace {

using namespace std::chrono_literals;

IcsNow at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  return IcsNow{date::sys_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{h} +
                std::chrono::minutes{min} + std::chrono::seconds{s}};
}

// A calendar around the given lines, CR LF or bare LF line ends.
std::string feed(const std::vector<std::string>& lines, const char* eol = "\r\n") {
  std::string out = std::string("BEGIN:VCALENDAR") + eol + "VERSION:2.0" + eol + "PRODID:-//test//EN" + eol;
  for (const auto& l : lines) out += l + eol;
  return out + "END:VCALENDAR" + eol;
}

std::vector<std::string> event(std::vector<std::string> body) {
  body.insert(body.begin(), "BEGIN:VEVENT");
  body.push_back("END:VEVENT");
  return body;
}

std::vector<std::string> timed(const std::string& uid, const std::string& start, const std::string& end,
                               std::vector<std::string> more = {}) {
  std::vector<std::string> body{"UID:" + uid, "DTSTART:" + start, "DTEND:" + end};
  body.insert(body.end(), more.begin(), more.end());
  return event(body);
}

const IcsNow kNow = at(2024, 5, 1, 12);

struct Case {
  const char* what;
  std::string feed;
  std::int64_t back = 24, ahead = 24;
  std::vector<std::string> ids;  // the items' ids, in order
};

TEST(IcsParse, WhichEventsComeOut) {
  auto two = timed("a", "20240501T100000Z", "20240501T110000Z");
  auto b = timed("b", "20240501T130000Z", "20240501T140000Z");
  two.insert(two.end(), b.begin(), b.end());
  const Case cases[] = {
      {"only to-dos", feed({"BEGIN:VTODO", "UID:t", "DTSTART:20240501T100000Z", "END:VTODO"}), 24, 24, {}},
      {"feed order kept", feed(two), 24, 24, {"ics-a", "ics-b"}},
      {"timed event without DTEND dropped", feed(event({"UID:x", "DTSTART:20240501T120000Z"})), 24, 24, {}},
      {"no DTSTART dropped", feed(event({"UID:x", "DTEND:20240501T120000Z"})), 24, 24, {}},
      {"unreadable DTSTART dropped", feed(event({"UID:x", "DTSTART:tomorrow", "DTEND:20240501T120000Z"})), 24, 24, {}},
      {"ends exactly at the window start",
       feed(timed("edge", "20240430T110000Z", "20240430T120000Z")),
       24,
       24,
       {"ics-edge"}},
      {"ends a second before the window start", feed(timed("out", "20240430T110000Z", "20240430T115959Z")), 24, 24, {}},
      {"starts exactly at the window end",
       feed(timed("edge", "20240502T120000Z", "20240502T130000Z")),
       24,
       24,
       {"ics-edge"}},
      {"starts a second after the window end", feed(timed("out", "20240502T120001Z", "20240502T130000Z")), 24, 24, {}},
      {"hours back -5 is 0: ends at now",
       feed(timed("now", "20240501T110000Z", "20240501T120000Z")),
       -5,
       1,
       {"ics-now"}},
      {"hours back -5 is 0: ended before now", feed(timed("past", "20240501T110000Z", "20240501T115959Z")), -5, 1, {}},
      {"huge counts are clamped",
       feed(timed("far", "20330101T000000Z", "20330101T010000Z")),
       std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max(),
       {"ics-far"}},
      {"beyond ten years is outside",
       feed(timed("far", "20350101T000000Z", "20350101T010000Z")),
       0,
       std::numeric_limits<std::int64_t>::max(),
       {}},
      {"same UID twice gives two items",
       feed([] {
         auto a = timed("dup", "20240501T100000Z", "20240501T110000Z");
         auto b = timed("dup", "20240501T130000Z", "20240501T140000Z");
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }()),
       24,
       24,
       {"ics-dup", "ics-dup"}},
      {"a recurrence is not expanded",
       feed(timed("wk", "20240424T100000Z", "20240424T110000Z", {"RRULE:FREQ=DAILY;COUNT=30"})),
       24,
       24,
       {}},
      {"bare VEVENT without calendar",
       "BEGIN:VEVENT\r\nUID:solo\r\nDTSTART:20240501T100000Z\r\nDTEND:20240501T110000Z"
       "\r\nEND:VEVENT\r\n",
       24,
       24,
       {"ics-solo"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& item : parse_ics_events(c.feed, "Cal", kNow, c.back, c.ahead)) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

struct FieldCase {
  const char* what;
  std::string feed;
  CalendarEventItem expected;
};

CalendarEventItem item(std::string id, std::string title, std::string start, std::string end, std::string sd,
                       std::string ed, bool all_day = false) {
  CalendarEventItem i;
  i.id = std::move(id);
  i.title = std::move(title);
  i.start = std::move(start);
  i.end = std::move(end);
  i.start_display = std::move(sd);
  i.end_display = std::move(ed);
  i.calendar_name = "Cal";
  i.is_all_day = all_day;
  return i;
}

TEST(IcsParse, ItemFields) {
  std::vector<FieldCase> cases;
  cases.push_back(
      {"VALUE=DATE without DTEND is a whole day at UTC midnight",
       feed(event({"UID:d", "SUMMARY:Holiday", "DTSTART;VALUE=DATE:20240501"})),
       item("ics-d", "Holiday", "2024-05-01T00:00:00+00:00", "2024-05-02T00:00:00+00:00", "All day", "All day", true)});
  cases.push_back(
      {"a bare date is a DATE too", feed(event({"UID:d", "SUMMARY:Holiday", "DTSTART:20240501"})),
       item("ics-d", "Holiday", "2024-05-01T00:00:00+00:00", "2024-05-02T00:00:00+00:00", "All day", "All day", true)});
  // Berlin is UTC+2 in May: 07:05Z is 9:05 AM, 10:00Z noon, 22:00Z midnight.
  cases.push_back(
      {"clock texts in the machine's zone",
       feed(timed("c", "20240501T070500Z", "20240501T100000Z", {"SUMMARY:Standup"})),
       item("ics-c", "Standup", "2024-05-01T07:05:00+00:00", "2024-05-01T10:00:00+00:00", "9:05 AM", "12:00 PM")});
  cases.push_back(
      {"midnight and afternoon", feed(timed("m", "20240501T133000Z", "20240501T220000Z", {"SUMMARY:x"})),
       item("ics-m", "x", "2024-05-01T13:30:00+00:00", "2024-05-01T22:00:00+00:00", "3:30 PM", "12:00 AM")});
  cases.push_back({"empty SUMMARY stays empty", feed(timed("e", "20240501T100000Z", "20240501T110000Z", {"SUMMARY:"})),
                   item("ics-e", "", "2024-05-01T10:00:00+00:00", "2024-05-01T11:00:00+00:00", "12:00 PM", "1:00 PM")});
  cases.push_back(
      {"no SUMMARY", feed(timed("n", "20240501T100000Z", "20240501T110000Z")),
       item("ics-n", "(no title)", "2024-05-01T10:00:00+00:00", "2024-05-01T11:00:00+00:00", "12:00 PM", "1:00 PM")});
  {
    auto i = item("ics-f", "Weekly planning meeting", "2024-05-01T10:00:00+00:00", "2024-05-01T11:00:00+00:00",
                  "12:00 PM", "1:00 PM");
    cases.push_back(
        {"folded with a space and a tab, CR LF",
         feed(timed("f", "20240501T100000Z", "20240501T110000Z", {"SUMMARY:Weekly pla", " nning mee", "\tting"})), i});
    std::string lf =
        feed(timed("f", "20240501T100000Z", "20240501T110000Z", {"SUMMARY:Weekly pla", " nning mee", "\tting"}), "\n");
    cases.push_back({"folded with a space and a tab, bare LF", lf, i});
  }
  {
    auto i = item("ics-l", "Sync", "2024-05-01T10:00:00+00:00", "2024-05-01T11:00:00+00:00", "12:00 PM", "1:00 PM");
    i.location = "Room 4, https://meet.google.com/abc-defg-hij";
    i.meeting_url = "https://meet.google.com/abc-defg-hij";
    cases.push_back(
        {"an ordinary URL is passed over for the link in LOCATION",
         feed(timed("l", "20240501T100000Z", "20240501T110000Z",
                    {"SUMMARY:Sync", "URL:https://example.com/agenda",
                     "LOCATION:Room 4\\, https://meet.google.com/abc-defg-hij", "DESCRIPTION:also zoom.us/j/1"})),
         i});
  }
  {
    auto i = item("ics-u", "Sync", "2024-05-01T10:00:00+00:00", "2024-05-01T11:00:00+00:00", "12:00 PM", "1:00 PM");
    i.location = "https://zoom.us/j/2";
    i.meeting_url = "HTTPS://Teams.Microsoft.com/l/x";
    cases.push_back(
        {"a join link in URL wins, capitals kept",
         feed(timed("u", "20240501T100000Z", "20240501T110000Z",
                    {"SUMMARY:Sync", "URL:HTTPS://Teams.Microsoft.com/l/x", "LOCATION:https://zoom.us/j/2"})),
         i});
  }
  {
    auto i = item("ics-s", "Sync", "2024-05-01T10:00:00+00:00", "2024-05-01T11:00:00+00:00", "12:00 PM", "1:00 PM");
    i.meeting_url = "https://zoom.us/j/777";
    cases.push_back({"a link without scheme in DESCRIPTION",
                     feed(timed("s", "20240501T100000Z", "20240501T110000Z",
                                {"SUMMARY:Sync", "DESCRIPTION:Dial in at zoom.us/j/777 please"})),
                     i});
    i.id = "ics-b";
    i.meeting_url = "https://meet.google.com/q";
    cases.push_back({"angle brackets and a full stop are stripped",
                     feed(timed("b", "20240501T100000Z", "20240501T110000Z",
                                {"SUMMARY:Sync", "DESCRIPTION:Join <https://meet.google.com/q>."})),
                     i});
  }
  {
    auto i = item("ics-a", "x", "2024-05-01T10:00:00+00:00", "2024-05-01T11:00:00+00:00", "12:00 PM", "1:00 PM");
    i.attendees = {"ann@example.com", "MAILTO:bob@example.com", "carol"};
    cases.push_back({"attendee values: lower-case mailto: only is removed, CN not read",
                     feed(timed("a", "20240501T100000Z", "20240501T110000Z",
                                {"SUMMARY:x", "ATTENDEE;CN=Ann:mailto:ann@example.com",
                                 "ATTENDEE:MAILTO:bob@example.com", "ATTENDEE:carol"})),
                     i});
  }
  for (const auto& c : cases) {
    const auto items = parse_ics_events(c.feed, "Cal", kNow, 24, 24);
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_EQ(items[0], c.expected) << c.what;
  }
}

TEST(IcsParse, IdWithoutUidUsesCalendarAndStart) {
  const auto items =
      parse_ics_events(feed(event({"DTSTART:19700101T000140Z", "DTEND:19700101T001000Z"})), "Team", IcsNow{}, 0, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "ics-Team-100");
}

TEST(IcsParse, UnparseableFeedWarnsOnceAndGivesNothing) {
  testing::ScopedLogCapture logs({.min_level = log::Level::warn});
  EXPECT_TRUE(parse_ics_events("this is not a calendar", "Cal", kNow, 24, 24).empty());
  EXPECT_TRUE(parse_ics_events(feed({"BEGIN:VTODO", "END:VTODO"}), "Cal", kNow, 24, 24).empty());
  EXPECT_EQ(logs->count("ics_calendar: failed to parse ICS: "), 1u);
  // The next feed is unaffected.
  EXPECT_EQ(parse_ics_events(feed(timed("ok", "20240501T100000Z", "20240501T110000Z")), "Cal", kNow, 24, 24).size(),
            1u);
}

TEST(IcsParse, WireObject) {
  auto i = item("ics-x", "T", "2024-05-01T10:00:00+00:00", "2024-05-01T11:00:00+00:00", "12:00 PM", "1:00 PM");
  EXPECT_EQ(to_json(i).dump(),
            R"({"attendees":[],"calendarName":"Cal","end":"2024-05-01T11:00:00+00:00","endDisplay":"1:00 PM",)"
            R"("id":"ics-x","isAllDay":false,"location":null,"meetingUrl":null,"source":"ics",)"
            R"("start":"2024-05-01T10:00:00+00:00","startDisplay":"12:00 PM","title":"T"})");
}

TEST(IcsParse, Rfc3339Fractions) {
  const auto base = at(2024, 5, 1, 10);
  EXPECT_EQ(format_rfc3339_utc(base), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(format_rfc3339_utc(base + 250ms), "2024-05-01T10:00:00.250+00:00");
  EXPECT_EQ(format_rfc3339_utc(base + 1500us), "2024-05-01T10:00:00.001500+00:00");
  EXPECT_EQ(format_rfc3339_utc(base + 7ns), "2024-05-01T10:00:00.000000007+00:00");
}

}  // namespace
}  // namespace vistrel::connect
