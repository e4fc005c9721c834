// Reads one pipe.md and prints its configuration as JSON (or the error), how its schedule
// reads, and its next three run times in the local zone:
//   pipes-check examples/pipes/daily.md
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include <CLI/CLI.hpp>
#include <date/tz.h>
#include <fmt/format.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/pipes/cron.hpp"
#include "vistrel/pipes/pipe_config.hpp"
#include "vistrel/pipes/schedule.hpp"

namespace vp = vistrel::pipes;

namespace {

std::string describe(const vp::PipeSchedule& s) {
  if (const auto* i = std::get_if<vp::PipeSchedule::Interval>(&s.value)) return fmt::format("every {} s", i->seconds);
  if (const auto* c = std::get_if<vp::PipeSchedule::Cron>(&s.value))
    return fmt::format("cron \"{}\"", c->cron.expression());
  if (const auto* a = std::get_if<vp::PipeSchedule::At>(&s.value)) {
    return fmt::format("once, at {}", date::format("%FT%TZ", date::floor<std::chrono::seconds>(a->instant)));
  }
  return "manual (never runs on its own)";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reads a pipe.md and prints its configuration and next run times"};
  std::string path;
  app.add_option("pipe_md", path, "The pipe.md file")->required();
  CLI11_PARSE(app, argc, argv);

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  // One byte past the limit is enough for the reader to refuse an oversized file.
  std::string text;
  text.resize(vp::kMaxPipeMdBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));

  auto parsed = vp::parse_pipe_md(text);
  if (!parsed) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), parsed.error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", vistrel::core::to_json_text_pretty(vp::pipe_config_to_json(parsed->config),
                                                         vistrel::core::JsonKeyOrder::as_stored)
                          .c_str());

  const vp::PipeSchedule schedule = vp::parse_pipe_schedule(parsed->config.schedule);
  const date::time_zone* zone = vp::local_time_zone();
  std::printf("schedule: %s, in %s\n", describe(schedule).c_str(), zone ? std::string(zone->name()).c_str() : "UTC");
  if (!parsed->config.enabled) std::printf("the pipe is disabled: the scheduler does not run it\n");
  auto after = std::chrono::system_clock::now();
  int shown = 0;
  for (; shown < 3; ++shown) {
    auto next = vp::next_schedule_time(schedule, after, zone);
    if (!next) break;
    const auto secs = date::floor<std::chrono::seconds>(*next);
    const std::string when =
        zone ? date::format("%F %T %Z", date::make_zoned(zone, secs)) : date::format("%F %T UTC", secs);
    std::printf("next run: %s\n", when.c_str());
    after = *next;
  }
  if (shown == 0) std::printf("no run ahead\n");
  return 0;
}
