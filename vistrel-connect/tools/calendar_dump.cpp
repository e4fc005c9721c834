// Lists the system calendar's occurrences around now with their meeting links, through the
// backend VISTREL_CALENDAR_BACKEND names (the desktop calendar's files by default).
//   VISTREL_CALENDAR_DIR=dir calendar-dump [--hours-back 0] [--hours-ahead 168]
#include <cstdio>

#include <CLI/CLI.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include "vistrel/connect/calendar/system_calendar.hpp"

#include "stderr_log.hpp"

namespace {

std::string local_text(const vistrel::morlith::LocalDateTime& t) {
  const auto offset = t.offset.count();
  return fmt::format("{}{}{:02}:{:02}",
                     date::format("%Y-%m-%dT%H:%M:%S", date::local_seconds{t.local().time_since_epoch()}),
                     offset < 0 ? '-' : '+', std::abs(offset) / 3600, std::abs(offset) % 3600 / 60);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vistrel;
  CLI::App app{"Lists the system calendar's events around now with attendees and meeting links"};
  std::int64_t back = 0, ahead = 24;
  bool verbose = false;
  app.add_option("--hours-back", back, "hours before now");
  app.add_option("--hours-ahead", ahead, "hours after now");
  app.add_flag("--verbose", verbose, "log at info level");
  CLI11_PARSE(app, argc, argv);
  connect::tools::install_stderr_log(verbose);

  auto events = connect::get_system_calendar_events(back, ahead);
  if (!events) {
    std::fprintf(stderr, "calendar-dump: %s\n", events.error().debug_text().c_str());
    return 1;
  }
  for (const auto& e : *events) {
    std::printf("%s  %s  %s%s\n", local_text(e.start).c_str(), local_text(e.end).c_str(), e.title.c_str(),
                e.is_all_day ? "  (all day)" : "");
    std::printf("    calendar: %s\n", e.calendar_name.c_str());
    if (e.location) std::printf("    location: %s\n", e.location->c_str());
    std::printf("    meeting:  %s\n", e.meeting_url ? e.meeting_url->c_str() : "-");
    if (!e.attendees.empty())
      std::printf("    with:     %s\n", fmt::format("{}", fmt::join(e.attendees, ", ")).c_str());
  }
  std::printf("%zu events\n", events->size());
  return 0;
}
