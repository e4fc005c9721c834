// The one meeting-link rule under both ways of cutting a text, and the calendar error texts.
#include "vistrel/connect/meeting_link.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vistrel/morlith/event_store.hpp"

namespace vistrel::connect {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

struct Case {
  const char* what;
  std::optional<std::string> text;
  Opt found;     // find_meeting_url: white space and " ' < > separate
  Opt detected;  // detect_meeting_link: white space only
};

TEST(MeetingLink, BothTokenisersOverOneTable) {
  const Case cases[] = {
      {"absent", nullopt, nullopt, nullopt},
      {"empty", "", nullopt, nullopt},
      {"white space only", " \t\n\u00a0\u2003", nullopt, nullopt},
      {"plain link", "join https://meet.google.com/abc-defg-hij now", "https://meet.google.com/abc-defg-hij",
       "https://meet.google.com/abc-defg-hij"},
      {"no scheme, trailing comma", "call zoom.us/j/123, thanks", "https://zoom.us/j/123", "https://zoom.us/j/123"},
      {"leading slashes", "//acme.webex.com/meet/x", "https://acme.webex.com/meet/x", "https://acme.webex.com/meet/x"},
      {"host without slash", "zoom.us is down", nullopt, nullopt},
      {"capitals kept", "HTTPS://Teams.Microsoft.com/l/meetup-join/X", "HTTPS://Teams.Microsoft.com/l/meetup-join/X",
       "HTTPS://Teams.Microsoft.com/l/meetup-join/X"},
      {"personal teams", "https://teams.live.com/meet/9", "https://teams.live.com/meet/9",
       "https://teams.live.com/meet/9"},
      {"quoted", "\"https://zoom.us/j/1\"", "https://zoom.us/j/1", "https://zoom.us/j/1"},
      {"followed by ).", "(see https://zoom.us/j/1).", "https://zoom.us/j/1", "https://zoom.us/j/1"},
      // Wrapping characters go once, before the punctuation: the word keeps its closing quote
      // or bracket; split at quotes and brackets, the piece is clean.
      {"quoted then ).", "\"https://zoom.us/j/1\").", "https://zoom.us/j/1", "https://zoom.us/j/1\""},
      {"angle brackets then .", "<https://meet.google.com/abc>.", "https://meet.google.com/abc",
       "https://meet.google.com/abc>"},
      {"glued to a quote", "link:\"https://zoom.us/j/2\"", "https://zoom.us/j/2", "https://link:\"https://zoom.us/j/2"},
      {"ordinary page first, then link", "https://example.com/agenda then meet.google.com/x-y-z",
       "https://meet.google.com/x-y-z", "https://meet.google.com/x-y-z"},
      {"first of two links wins", "https://webex.com/a https://zoom.us/j/b", "https://webex.com/a",
       "https://webex.com/a"},
      {"company subdomain", "https://acme.zoom.us/j/77", "https://acme.zoom.us/j/77", "https://acme.zoom.us/j/77"},
      {"unicode white space separates", "Room\u2003zoom.us/j/5", "https://zoom.us/j/5", "https://zoom.us/j/5"},
      {"http kept", "http://meet.google.com/q", "http://meet.google.com/q", "http://meet.google.com/q"},
      {"only punctuation", ").;", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> in;
    if (c.text) in = *c.text;
    EXPECT_EQ(find_meeting_url(in), c.found) << c.what;
    EXPECT_EQ(detect_meeting_link(in), c.detected) << c.what;
  }
}

TEST(MeetingLink, NormaliserTrimsOneCandidate) {
  EXPECT_EQ(normalize_meeting_url(std::string_view("  <https://zoom.us/j/9>  ")), "https://zoom.us/j/9");
  EXPECT_EQ(normalize_meeting_url(std::string_view("https://zoom.us/j/9]);")), "https://zoom.us/j/9");
  EXPECT_EQ(normalize_meeting_url(std::string_view("https://example.com/page")), nullopt);
  EXPECT_EQ(normalize_meeting_url(nullopt), nullopt);
  // Lower-casing is Unicode's: a capital outside ASCII does not hide the host.
  EXPECT_EQ(normalize_meeting_url(std::string_view("Ünïcode-MEET.GOOGLE.COM/x")), "https://Ünïcode-MEET.GOOGLE.COM/x");
}

TEST(MeetingLink, HostsInOrder) {
  const auto hosts = meeting_hosts();
  ASSERT_EQ(hosts.size(), 5u);
  EXPECT_EQ(hosts[0], "meet.google.com/");
  EXPECT_EQ(hosts[4], "webex.com/");
}

TEST(CalendarErrors, DebugTexts) {
  using morlith::EventStoreError;
  using K = morlith::EventStoreErrorKind;
  const std::pair<EventStoreError, std::string> cases[] = {
      {EventStoreError::of(K::NoDefaultCalendar), "NoDefaultCalendar"},
      {EventStoreError::of(K::InvalidDateRange), "InvalidDateRange"},
      {EventStoreError::of(K::AuthorizationNotDetermined), "AuthorizationNotDetermined"},
      {EventStoreError::of(K::InvalidURL, "bad"), "InvalidURL(\"bad\")"},
      {EventStoreError::of(K::FetchFailed, "say \"hi\"\\\n"), "FetchFailed(\"say \\\"hi\\\"\\\\\\n\")"},
      {EventStoreError::of(K::AuthorizationRequestFailed, ""), "AuthorizationRequestFailed(\"\")"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.debug_text(), text);
  // The thirteen variants in declaration order.
  EXPECT_EQ(morlith::kind_name(static_cast<K>(0)), "AuthorizationDenied");
  EXPECT_EQ(morlith::kind_name(static_cast<K>(12)), "InvalidURL");
}

}  // namespace
}  // namespace vistrel::connect
