// Parses ICS feed files as the calendar routes do and prints the items as JSON.
//   ics-dump --feed team.ics [--feed other.ics] [--name Team] [--hours-back 24] [--hours-ahead 48]
//            [--now 2024-05-06T08:00:00Z]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <CLI/CLI.hpp>
#include <date/date.h>
#include <nlohmann/json.hpp>

#include "vistrel/connect/ics_calendar/events.hpp"

#include "stderr_log.hpp"

int main(int argc, char** argv) {
  using namespace vistrel::connect;
  CLI::App app{"Parses ICS feeds and prints their events around now as the calendar routes list them"};
  std::vector<std::string> feeds;
  std::string name, now_text;
  std::int64_t back = 24, ahead = 24;
  bool verbose = false;
  app.add_option("--feed", feeds, "ICS file (repeatable)")->required()->check(CLI::ExistingFile);
  app.add_option("--name", name, "calendar name (default: the file's stem)");
  app.add_option("--hours-back", back, "hours before now");
  app.add_option("--hours-ahead", ahead, "hours after now");
  app.add_option("--now", now_text, "the present as RFC 3339 UTC, e.g. 2024-05-06T08:00:00Z");
  app.add_flag("--verbose", verbose, "log at info level");
  CLI11_PARSE(app, argc, argv);
  tools::install_stderr_log(verbose);

  IcsNow now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (!now_text.empty()) {
    std::istringstream in(now_text);
    date::sys_seconds t;
    in >> date::parse("%Y-%m-%dT%H:%M:%SZ", t);
    if (in.fail()) {
      std::fprintf(stderr, "ics-dump: --now %s is not YYYY-MM-DDTHH:MM:SSZ\n", now_text.c_str());
      return 2;
    }
    now = IcsNow{t};
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& path : feeds) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string calendar = name.empty() ? std::filesystem::path(path).stem().string() : name;
    for (const auto& item : parse_ics_events(text, calendar, now, back, ahead)) out.push_back(to_json(item));
  }
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
