// ics_bench [--runs 15] [--events 5000]
// A generated feed of 5,000 events (20 % with an IANA TZID, 5 % with a Windows zone name, the
// rest UTC; a third with a join link in the description, folded lines throughout):
// parse_ics_events (unfolding, libical, zones, meeting links, item texts) against a bare
// libical parse and free of the same text. Runs alternate ours/libical; medians are printed,
// then "ics parse ours/libical: X" (time ratio, target <= 3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libical/ical.h>

#include "vistrel/connect/ics_calendar/events.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string make_feed(int events) {
  static const char* const iana[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "Australia/Sydney"};
  static const char* const windows[] = {"W. Europe Standard Time", "Pacific Standard Time", "India Standard Time"};
  std::string s = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nX-WR-CALNAME:Bench\r\n";
  for (int i = 0; i < events; ++i) {
    const int day = 1 + i % 28, hour = 6 + i % 12, minute = (i * 7) % 60;
    std::string start = fmt::format("202405{:02}T{:02}{:02}00", day, hour, minute);
    std::string end = fmt::format("202405{:02}T{:02}{:02}00", day, hour + 1, minute);
    std::string dt;
    if (i % 20 == 0) {
      const char* z = windows[i % std::size(windows)];
      dt = fmt::format("DTSTART;TZID={0}:{1}\r\nDTEND;TZID={0}:{2}\r\n", z, start, end);
    } else if (i % 5 == 1) {
      const char* z = iana[i % std::size(iana)];
      dt = fmt::format("DTSTART;TZID={0}:{1}\r\nDTEND;TZID={0}:{2}\r\n", z, start, end);
    } else {
      dt = fmt::format("DTSTART:{}Z\r\nDTEND:{}Z\r\n", start, end);
    }
    s += "BEGIN:VEVENT\r\n";
    s += fmt::format("UID:bench-{}@example.com\r\n", i);
    s += fmt::format("SUMMARY:Weekly sync number {} with the platform and product tea\r\n ms\r\n", i);
    s += dt;
    s += "LOCATION:Room 4.12\\, second floor\r\n";
    if (i % 3 == 0) {
      s += fmt::format(
          "DESCRIPTION:Agenda: roadmap\\, hiring\\, budget.\\nJoin: https://zoom.us/j/{}?pwd=abc\r\n "
          "def\\nDial-in +1 555 0100\r\n",
          900000 + i);
    } else {
      s += "DESCRIPTION:Notes in the shared document\\; please review before the call.\r\n";
    }
    s += fmt::format("ATTENDEE;CN=Person {0};ROLE=REQ-PARTICIPANT:mailto:p{0}@example.com\r\n", i % 50);
    s += fmt::format("ATTENDEE;CN=Person {0};ROLE=OPT-PARTICIPANT:mailto:p{0}@example.com\r\n", (i + 7) % 50);
    s += "END:VEVENT\r\n";
  }
  return s + "END:VCALENDAR\r\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15, events = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--events") == 0) events = std::atoi(argv[i + 1]);
  }
  const std::string feed = make_feed(events);
  const vistrel::connect::IcsNow now{std::chrono::sys_days{std::chrono::year{2024} / 5 / 15}};
  std::size_t items = 0;
  auto ours = [&] { items = vistrel::connect::parse_ics_events(feed, "Bench", now, 24 * 30, 24 * 30).size(); };
  auto bare = [&] {
    icalcomponent* c = icalparser_parse_string(feed.c_str());
    if (c == nullptr) std::abort();
    icalcomponent_free(c);
  };
  ours();
  bare();
  std::vector<double> ours_ms, bare_ms;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    bare();
    auto t2 = Clock::now();
    ours_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bare_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double o = median(ours_ms), b = median(bare_ms);
  std::printf("feed: %d events, %zu bytes, %zu items in the window, %d runs\n", events, feed.size(), items, runs);
  std::printf("parse_ics_events: %.2f ms (median)\n", o);
  std::printf("bare libical parse: %.2f ms (median)\n", b);
  std::printf("ics parse ours/libical: %.2f\n", o / b);
  return 0;
}
