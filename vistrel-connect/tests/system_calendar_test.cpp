// The system calendar on the scripted backend and on calendar files shaped like the desktop
// store (the suite runs with TZ=Europe/Berlin).
#include "vistrel/connect/calendar/system_calendar.hpp"

#include <filesystem>
#include <fstream>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::connect {
namespace {

namespace fs = std::filesystem;
using morlith::EventStore;
using morlith::EventStoreErrorKind;
using morlith::Instant;

fs::path fixtures() { return fs::path(VISTREL_TEST_SOURCE_DIR) / "vistrel-connect" / "tests" / "fixtures"; }

Instant utc(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  return Instant{date::sys_days{date::year{y} / date::month{m} / date::day{d}} + std::chrono::hours{h} +
                 std::chrono::minutes{min}};
}

EventStore scripted(const std::string& json) {
  auto backend = morlith::make_scripted_backend_from_json(json);
  EXPECT_TRUE(backend) << backend.error().to_string();
  return EventStore(*backend);
}

std::int64_t now_s() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

TEST(SystemCalendar, WindowAndAuthorisation) {
  struct Case {
    const char* what;
    int status;
    std::int64_t back, ahead;
    EventStoreErrorKind error;
  };
  // Access requests would be granted: a never-decided calendar still answers without asking.
  const Case cases[] = {
      {"empty window, before the store is asked", 2, 0, 0, EventStoreErrorKind::InvalidDateRange},
      {"reversed window", 3, -2, 1, EventStoreErrorKind::InvalidDateRange},
      {"not determined", 0, 1, 1, EventStoreErrorKind::AuthorizationNotDetermined},
      {"unknown raw status reads as not determined", 9, 1, 1, EventStoreErrorKind::AuthorizationNotDetermined},
      {"restricted", 1, 1, 1, EventStoreErrorKind::AuthorizationRestricted},
      {"denied", 2, 1, 1, EventStoreErrorKind::AuthorizationDenied},
      {"write only", 4, 1, 1, EventStoreErrorKind::AuthorizationDenied},
  };
  for (const auto& c : cases) {
    const auto store =
        scripted(fmt::format(R"({{"status": {}, "access": {{"granted": true}}, "events": []}})", c.status));
    const auto got = get_system_calendar_events(store, c.back, c.ahead);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.error) << c.what << ": " << got.error().debug_text();
    EXPECT_EQ(store.authorization_status(), morlith::authorization_from_raw(c.status)) << c.what;
  }
}

TEST(SystemCalendar, AccessRequestOutcomes) {
  EXPECT_TRUE(scripted(R"({"status": 0, "access": {"granted": true}})").request_full_access());
  auto refused = scripted(R"({"status": 0, "access": {"granted": false}})").request_full_access();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug_text(), "AuthorizationDenied");
  auto failed = scripted(R"({"status": 0, "access": {"granted": false, "error": "code 1: no"}})").request_full_access();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug_text(), "AuthorizationRequestFailed(\"code 1: no\")");
}

TEST(SystemCalendar, EventsFromTheScriptedStore) {
  const auto t = now_s();
  const std::string json = fmt::format(R"({{"status": 3, "events": [
    {{"eventIdentifier": "late", "title": "Late", "startDate": {late}, "endDate": {late_end},
      "URL": "https://example.com/page", "location": "https://zoom.us/j/1",
      "calendar": {{"title": "Work", "calendarIdentifier": "w"}}}},
    {{"eventIdentifier": "a", "title": "First of two", "startDate": {early}.9, "endDate": {early_end},
      "notes": "dial meet.google.com/abc-defg-hij",
      "attendees": [{{"name": "Ann"}}, {{"URL": "mailto:x@y"}}, {{"name": "Bob", "participantRole": 3}}]}},
    {{"title": "Second of two", "startDate": {early}, "endDate": {early_end}, "isAllDay": true,
      "calendar": null}},
    {{"eventIdentifier": "gone", "title": "Outside", "startDate": {outside}, "endDate": {outside_end}}}
  ]}})",
                                       fmt::arg("late", t + 1800), fmt::arg("late_end", t + 3600),
                                       fmt::arg("early", t - 600), fmt::arg("early_end", t + 600),
                                       fmt::arg("outside", t + 3 * 3600), fmt::arg("outside_end", t + 4 * 3600));
  testing::ScopedLogCapture logs;
  const auto got = get_system_calendar_events(scripted(json), 1, 2);
  ASSERT_TRUE(got) << got.error().debug_text();
  ASSERT_EQ(got->size(), 3u);
  const auto& a = (*got)[0];
  const auto& b = (*got)[1];
  const auto& late = (*got)[2];
  // Equal starts keep the store's order; fractions of a second are dropped.
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(b.title, "Second of two");
  EXPECT_EQ(a.start_utc.time_since_epoch().count(), t - 600);
  EXPECT_EQ(a.start.utc, a.start_utc);
  EXPECT_EQ(a.attendees, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(a.meeting_url, "https://meet.google.com/abc-defg-hij");
  EXPECT_EQ(a.calendar_name, "");
  EXPECT_EQ(b.id, "");
  EXPECT_TRUE(b.is_all_day);
  EXPECT_EQ(b.meeting_url, std::nullopt);
  // The event's own URL is its meeting URL, whatever it points to.
  EXPECT_EQ(late.meeting_url, "https://example.com/page");
  EXPECT_EQ(late.calendar_name, "Work");
  EXPECT_EQ(late.location, "https://zoom.us/j/1");
  EXPECT_EQ(logs->count_exact("calendar: fetched 3 events"), 1u);
}

TEST(SystemCalendar, RawValueMappings) {
  using namespace morlith;
  const std::pair<std::int64_t, Availability> availability[] = {
      {-1, Availability::NotSupported}, {0, Availability::Busy},        {1, Availability::Free},
      {2, Availability::Tentative},     {3, Availability::Unavailable}, {4, Availability::NotSupported}};
  for (auto [raw, v] : availability) EXPECT_EQ(availability_from_raw(raw), v) << raw;
  EXPECT_EQ(event_status_from_raw(3), EventStatus::Canceled);
  EXPECT_EQ(event_status_from_raw(4), EventStatus::None);
  EXPECT_EQ(participant_role_from_raw(4), ParticipantRole::NonParticipant);
  EXPECT_EQ(participant_role_from_raw(5), ParticipantRole::Unknown);
  EXPECT_EQ(participant_status_from_raw(7), ParticipantStatus::InProcess);
  EXPECT_EQ(participant_status_from_raw(-1), ParticipantStatus::Unknown);
  EXPECT_EQ(authorization_from_raw(4), AuthorizationStatus::WriteOnly);
  EXPECT_EQ(authorization_from_raw(5), AuthorizationStatus::NotDetermined);
}

// The fixture calendars copied into a desktop-store layout.
class IcsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto store = dir_.path() / "evolution" / "calendar";
    fs::create_directories(store);
    fs::copy(fixtures() / "calendars", store, fs::copy_options::recursive);
  }
  EventStore store() const {
    return EventStore(morlith::make_ics_files_backend(core::map_env_reader({{"XDG_DATA_HOME", dir_.path().string()}})));
  }
  testing::TempDir dir_{"ics-files"};
};

TEST_F(IcsFiles, OccurrencesOfTheDesktopStore) {
  const auto s = store();
  EXPECT_EQ(s.authorization_status(), morlith::AuthorizationStatus::FullAccess);
  const auto got = s.events_in_range(utc(2024, 5, 6), utc(2024, 5, 27));
  ASSERT_TRUE(got) << got.error().debug_text();
  struct Row {
    std::string title;
    Instant start, end;
    bool detached;
  };
  const Row expected[] = {
      {"Standup", utc(2024, 5, 6, 7, 30), utc(2024, 5, 6, 8), false},
      {"Roles", utc(2024, 5, 7, 8), utc(2024, 5, 7, 9), false},
      {"West coast review", utc(2024, 5, 8, 16), utc(2024, 5, 8, 17), false},  // Windows zone name
      {"Offsite", utc(2024, 5, 10), utc(2024, 5, 11), false},
      {"Dentist", utc(2024, 5, 15, 10), utc(2024, 5, 15, 11), false},             // floating: Berlin
      {"Standup", utc(2024, 5, 16, 7, 30), utc(2024, 5, 16, 8), false},           // RDATE; 13th is an EXDATE
      {"Standup (moved)", utc(2024, 5, 21, 12), utc(2024, 5, 21, 12, 30), true},  // replaces the 20th
  };
  ASSERT_EQ(got->size(), std::size(expected));
  for (std::size_t i = 0; i < got->size(); ++i) {
    const auto& e = (*got)[i];
    EXPECT_EQ(e.title, expected[i].title) << i;
    EXPECT_EQ(e.start.utc, expected[i].start) << e.title;
    EXPECT_EQ(e.end.utc, expected[i].end) << e.title;
    EXPECT_EQ(e.is_detached, expected[i].detached) << e.title;
  }
  const auto& standup = (*got)[0];
  EXPECT_EQ(standup.calendar_title, "Work");
  EXPECT_EQ(standup.calendar_id, (dir_.path() / "evolution/calendar/work/calendar.ics").string());
  EXPECT_EQ(standup.time_zone, "Europe/Berlin");
  EXPECT_EQ(standup.start.offset, std::chrono::hours{2});
  EXPECT_EQ(standup.availability, morlith::Availability::Busy);
  ASSERT_EQ(standup.attendees.size(), 2u);
  EXPECT_EQ(standup.attendees[0],
            (morlith::ParticipantInfo{"Ann Lee", "mailto:ann@example.com", morlith::ParticipantRole::Chair,
                                      morlith::ParticipantStatus::Accepted, false}));
  EXPECT_EQ(standup.attendees[1].name, std::nullopt);
  EXPECT_EQ(standup.attendees[1].url, "mailto:bob@example.com");
  ASSERT_TRUE(standup.organizer);
  EXPECT_EQ(standup.organizer->name, "Ann Lee");
  EXPECT_EQ((*got)[6].occurrence_date->utc, utc(2024, 5, 20, 7, 30));
  EXPECT_EQ((*got)[6].id, "standup-1");

  const auto& review = (*got)[2];
  EXPECT_EQ(review.availability, morlith::Availability::Free);
  EXPECT_EQ(review.status, morlith::EventStatus::Tentative);
  EXPECT_EQ(review.time_zone, "Pacific Standard Time");
  EXPECT_TRUE((*got)[3].is_all_day);

  const auto& dentist = (*got)[4];
  EXPECT_EQ(dentist.calendar_title, "system");  // no X-WR-CALNAME: the folder's name
  EXPECT_EQ(dentist.status, morlith::EventStatus::Confirmed);
  EXPECT_EQ(dentist.attachment_count, 2u);
  EXPECT_EQ(dentist.structured_location, (morlith::StructuredLocation{"Main St 1", 0, 52.52, 13.405}));
  EXPECT_EQ(dentist.creation_date->utc, utc(2024, 4, 1, 10));
  EXPECT_EQ(dentist.last_modified_date->utc, utc(2024, 4, 2, 10));
  EXPECT_EQ(dentist.notes, "Bring the card");
  EXPECT_EQ(dentist.time_zone, std::nullopt);

  using R = morlith::ParticipantRole;
  using P = morlith::ParticipantStatus;
  const std::pair<R, P> roles[] = {{R::Required, P::Pending},  {R::Optional, P::Accepted},
                                   {R::Chair, P::Declined},    {R::NonParticipant, P::Tentative},
                                   {R::Unknown, P::Delegated}, {R::Unknown, P::Completed},
                                   {R::Unknown, P::InProcess}, {R::Unknown, P::Unknown}};
  const auto& attendees = (*got)[1].attendees;
  ASSERT_EQ(attendees.size(), std::size(roles));
  for (std::size_t i = 0; i < attendees.size(); ++i) {
    EXPECT_EQ(attendees[i].role, roles[i].first) << i;
    EXPECT_EQ(attendees[i].status, roles[i].second) << i;
  }
}

TEST_F(IcsFiles, SystemCalendarEventsCarryLinks) {
  // The weekly series runs on: next week holds one standup with the join link from LOCATION.
  const auto got = get_system_calendar_events(store(), 0, 24 * 7);
  ASSERT_TRUE(got) << got.error().debug_text();
  ASSERT_GE(got->size(), 1u);
  for (const auto& e : *got) {
    EXPECT_EQ(e.title, "Standup");
    EXPECT_EQ(e.meeting_url, "https://zoom.us/j/5551234");
    EXPECT_EQ(e.attendees, std::vector<std::string>{"Ann Lee"});
    EXPECT_EQ(e.calendar_name, "Work");
  }
}

TEST_F(IcsFiles, UnreadableCalendarIsSkippedAndNoStoreIsNotDetermined) {
  const auto broken = dir_.path() / "evolution" / "calendar" / "broken";
  fs::create_directories(broken);
  std::ofstream(broken / "calendar.ics") << "not a calendar";
  testing::ScopedLogCapture logs({.min_level = log::Level::warn});
  const auto got = store().events_in_range(utc(2024, 5, 6), utc(2024, 5, 7));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_EQ(logs->count((broken / "calendar.ics").string()), 1u);

  const auto none = EventStore(
      morlith::make_ics_files_backend(core::map_env_reader({{"XDG_DATA_HOME", (dir_.path() / "nowhere").string()}})));
  EXPECT_EQ(none.authorization_status(), morlith::AuthorizationStatus::NotDetermined);
  const auto denied = none.events_in_range(utc(2024, 5, 6), utc(2024, 5, 7));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, EventStoreErrorKind::AuthorizationNotDetermined);
}

TEST(IcsFilesDir, EachIcsFileIsACalendar) {
  const auto s = EventStore(
      morlith::make_ics_files_backend(core::map_env_reader({{"VISTREL_CALENDAR_DIR", fixtures().string()}})));
  const auto got = s.events_in_range(utc(2024, 5, 6), utc(2024, 5, 7));
  ASSERT_TRUE(got) << got.error().debug_text();
  std::vector<std::string> calendars;
  for (const auto& e : *got) calendars.push_back(e.calendar_title.value_or("?") + "/" + e.title);
  EXPECT_EQ(calendars, (std::vector<std::string>{"Work/Standup", "Team/Team standup", "Team/Planning"}));
}

TEST(IcsFilesLimits, LongSeriesStayBounded) {
  testing::TempDir dir("ics-limit");
  std::ofstream(dir.path() / "busy.ics")
      << "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:s\r\nDTSTART:20000101T000000Z\r\nDTEND:20000101T000001Z\r\n"
         "RRULE:FREQ=SECONDLY\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:d\r\nDTSTART:19000101T090000Z\r\n"
         "DTEND:19000101T100000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const auto s = EventStore(
      morlith::make_ics_files_backend(core::map_env_reader({{"VISTREL_CALENDAR_DIR", dir.path().string()}})));
  const auto got = s.events_in_range(utc(2024, 5, 6), utc(2024, 5, 8));
  ASSERT_TRUE(got);
  std::size_t seconds = 0, days = 0;
  for (const auto& e : *got) (e.id == "s" ? seconds : days)++;
  // A daily series from 1900 still reaches the window; a secondly one stops at the limit
  // instead of running through 24 years of seconds.
  EXPECT_EQ(days, 2u);
  EXPECT_LE(seconds, morlith::kMaxOccurrencesPerEvent);
}

}  // namespace
}  // namespace vistrel::connect
