// DTSTART/DTEND values to instants (the suite runs with TZ=Europe/Berlin).
#include <string>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "vistrel/connect/ics_calendar/events.hpp"
#include "vistrel/connect/ics_calendar/timezone.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"

namespace vistrel::connect {
namespace {

IcsInstant utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  return IcsInstant{date::sys_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{h} +
                    std::chrono::minutes{min}};
}

IcsDateTime value(IcsDateTimeKind kind, IcsLocalDateTime v, std::string tzid = {}) {
  return {kind, v, std::move(tzid)};
}

TEST(IcsZones, EveryWindowsNameResolvesThroughItsZone) {
  const auto table = windows_zone_table();
  ASSERT_EQ(table.size(), 70u);
  testing::ScopedLogCapture logs({.min_level = log::Level::warn});
  const IcsLocalDateTime noon{2024, 1, 15, 12, 0, 0};
  for (const auto& [windows, iana] : table) {
    const date::time_zone* zone = nullptr;
    try {
      zone = date::locate_zone(iana);
    } catch (const std::exception&) {
    }
    ASSERT_NE(zone, nullptr) << iana << " is not in the zone database";
    const auto expected = zone->to_sys(date::local_days{date::year{2024} / 1 / 15} + std::chrono::hours{12});
    EXPECT_EQ(resolve_ics_datetime(value(IcsDateTimeKind::zoned, noon, std::string(windows))), expected) << windows;
    EXPECT_EQ(resolve_ics_datetime(value(IcsDateTimeKind::zoned, noon, std::string(iana))), expected) << iana;
  }
  EXPECT_TRUE(logs->lines().empty());
}

struct Case {
  const char* what;
  IcsDateTime in;
  std::optional<IcsInstant> out;
};

TEST(IcsZones, Rules) {
  using K = IcsDateTimeKind;
  const Case cases[] = {
      {"IANA name", value(K::zoned, {2024, 5, 1, 10, 0, 0}, "Europe/Berlin"), utc(2024, 5, 1, 8)},
      {"Windows name, same instant", value(K::zoned, {2024, 5, 1, 10, 0, 0}, "W. Europe Standard Time"),
       utc(2024, 5, 1, 8)},
      {"UTC through the database", value(K::zoned, {2024, 5, 1, 10, 0, 0}, "UTC"), utc(2024, 5, 1, 10)},
      {"UTC value", value(K::utc, {2024, 5, 1, 10, 0, 0}), utc(2024, 5, 1, 10)},
      {"floating in the machine's zone", value(K::floating, {2024, 5, 1, 10, 0, 0}), utc(2024, 5, 1, 8)},
      {"DATE at UTC midnight", value(K::date, {2024, 5, 1, 0, 0, 0}), utc(2024, 5, 1)},
      // Spring forward in New York, 2024-03-10 02:00 -> 03:00: the skipped 02:30 keeps EST.
      {"skipped hour", value(K::zoned, {2024, 3, 10, 2, 30, 0}, "America/New_York"), utc(2024, 3, 10, 7, 30)},
      {"just after the gap", value(K::zoned, {2024, 3, 10, 3, 0, 0}, "America/New_York"), utc(2024, 3, 10, 7)},
      // Fall back, 2024-11-03: 01:30 happens twice; the earlier (EDT) instant.
      {"repeated hour", value(K::zoned, {2024, 11, 3, 1, 30, 0}, "America/New_York"), utc(2024, 11, 3, 5, 30)},
      {"tzdata link names", value(K::zoned, {2024, 1, 1, 12, 0, 0}, "Asia/Rangoon"), utc(2024, 1, 1, 5, 30)},
      {"no such day", value(K::utc, {2024, 2, 30, 0, 0, 0}), std::nullopt},
      {"no such hour", value(K::floating, {2024, 2, 1, 24, 0, 0}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_ics_datetime(c.in), c.out) << c.what;
}

TEST(IcsZones, UnknownNamesWarnOncePerTextThenUseLocalTime) {
  testing::ScopedLogCapture logs({.min_level = log::Level::warn});
  const IcsLocalDateTime ten{2024, 5, 1, 10, 0, 0};
  // Case matters: the lower-case Windows name is unknown.
  EXPECT_EQ(resolve_ics_datetime(value(IcsDateTimeKind::zoned, ten, "w. europe standard time")), utc(2024, 5, 1, 8));
  for (int feed = 0; feed < 2; ++feed) {
    EXPECT_EQ(resolve_ics_datetime(value(IcsDateTimeKind::zoned, ten, "Custom Zone")), utc(2024, 5, 1, 8));
  }
  EXPECT_EQ(logs->count("ics_calendar: unknown timezone 'w. europe standard time', falling back to local"), 1u);
  EXPECT_EQ(logs->count("ics_calendar: unknown timezone 'Custom Zone', falling back to local"), 1u);
  EXPECT_EQ(logs->lines().size(), 2u);
}

TEST(IcsZones, DateIgnoresTheMachineZone) {
  for (const char* tz : {"Pacific/Kiritimati", "America/Adak"}) {
    testing::ScopedEnv env("TZ", tz);
    EXPECT_EQ(resolve_ics_datetime(value(IcsDateTimeKind::date, {2024, 5, 1, 0, 0, 0})), utc(2024, 5, 1)) << tz;
    const auto items = parse_ics_events(
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:d\r\nDTSTART;VALUE=DATE:20240501\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        "Cal", IcsNow{utc(2024, 5, 1, 12)}, 1, 1);
    ASSERT_EQ(items.size(), 1u) << tz;
    EXPECT_EQ(items[0].start, "2024-05-01T00:00:00+00:00") << tz;
    EXPECT_EQ(items[0].end, "2024-05-02T00:00:00+00:00") << tz;
  }
}

TEST(IcsZones, FeedValuesReachTheirZone) {
  const std::string feed =
      "BEGIN:VCALENDAR\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Eastern Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T020000\r\n"
      "TZOFFSETFROM:+1400\r\nTZOFFSETTO:+1400\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:w\r\nDTSTART;TZID=Eastern Standard Time:20240501T090000\r\n"
      "DTEND;TZID=America/New_York:20240501T100000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:gap\r\nDTSTART;TZID=America/New_York:20240310T023000\r\n"
      "DTEND;TZID=America/New_York:20240310T033000\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  // The feed's own VTIMEZONE (a bogus +14:00) is never read.
  auto items = parse_ics_events(feed, "Cal", IcsNow{utc(2024, 5, 1, 12)}, 24, 24);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].start, "2024-05-01T13:00:00+00:00");
  EXPECT_EQ(items[0].end, "2024-05-01T14:00:00+00:00");
  // The meeting in the skipped hour is kept, at 07:30Z.
  items = parse_ics_events(feed, "Cal", IcsNow{utc(2024, 3, 10, 12)}, 24, 24);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "ics-gap");
  EXPECT_EQ(items[0].start, "2024-03-10T07:30:00+00:00");
  EXPECT_EQ(items[0].end, "2024-03-10T07:30:00+00:00");
}

}  // namespace
}  // namespace vistrel::connect
