#include "vistrel/engine/monitors/schedule_monitor.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::monitors {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::schedule_monitor";

bool holds(const settings::ScheduleRule& r, int day, std::string_view now) {
  return r.day_of_week == day && std::string_view(r.start_time) <= now && now < std::string_view(r.end_time);
}

struct Allows {
  bool screen, audio;
};

Allows allows(std::string_view mode) {
  if (mode == "audio_only") return {false, true};
  if (mode == "screen_only") return {true, false};
  return {true, true};  // "all", and whatever else the settings hold
}

std::string_view mode_text(const ScheduleVerdict& v) {
  if (!v.screen_paused && !v.audio_paused) return "all";
  if (!v.audio_paused) return "audio_only";
  if (!v.screen_paused) return "screen_only";
  return "none";
}

struct LocalNow {
  int day = 0;        // Monday 0
  std::string hhmm;   // "%H:%M"
  std::string shown;  // "%a %H:%M"
};

LocalNow local_now() {
  const auto now = runtime::Handle::current()->clock().system_now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char hhmm[8], shown[16];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::snprintf(shown, sizeof shown, "%s %s", kDays[tm.tm_wday % 7], hhmm);
  return {(tm.tm_wday + 6) % 7, hhmm, shown};
}

boost::asio::awaitable<void> schedule_monitor_loop(std::vector<settings::ScheduleRule> rules, ShutdownRx shutdown) {
  log::info(kTarget, "schedule monitor started with {} rules", rules.size());
  bool was_inside = !events::SCHEDULE_PAUSED.load();
  ScheduleVerdict last{was_inside, events::SCHEDULE_PAUSED.load(), events::SCHEDULE_AUDIO_PAUSED.load()};
  for (;;) {
    const LocalNow now = local_now();
    const ScheduleVerdict v = evaluate_schedule(rules, now.day, now.hhmm);
    events::SCHEDULE_PAUSED.exchange(v.screen_paused);
    events::SCHEDULE_AUDIO_PAUSED.exchange(v.audio_paused);
    if (v.inside && !was_inside)
      log::info(kTarget, "schedule monitor: within work hours \u2014 resuming recording (now={})", now.shown);
    if (!v.inside && was_inside)
      log::info(kTarget, "schedule monitor: outside work hours \u2014 pausing recording (now={})", now.shown);
    if (v.screen_paused != last.screen_paused || v.audio_paused != last.audio_paused) {
      log::info(kTarget, "schedule monitor: window mode {} \u2014 screen paused={}, audio paused={} (now={})",
                mode_text(v), v.screen_paused, v.audio_paused, now.shown);
    }
    was_inside = v.inside;
    last = v;
    // A message, a closed channel and a lag all mean stop; only the timer goes round again.
    auto got = co_await runtime::timeout(kScheduleInterval, shutdown.recv());
    if (got || got.error().kind != runtime::ErrorKind::timed_out) break;
  }
  log::info(kTarget, "schedule monitor shutting down");
}

}  // namespace

ScheduleVerdict evaluate_schedule(const std::vector<settings::ScheduleRule>& rules, int day, std::string_view now) {
  ScheduleVerdict v;
  bool screen = false, audio = false;
  for (const auto& r : rules) {
    if (!holds(r, day, now)) continue;
    v.inside = true;
    const Allows a = allows(r.record_mode);
    screen = screen || a.screen;
    audio = audio || a.audio;
  }
  v.screen_paused = !screen;
  v.audio_paused = !audio;
  return v;
}

std::vector<std::string> schedule_rule_warnings(const std::vector<settings::ScheduleRule>& rules) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    bool matches = false;
    if (r.day_of_week <= 6) {
      for (int m = 0; m < 24 * 60 && !matches; ++m) {
        const std::string t = fmt::format("{:02}:{:02}", m / 60, m % 60);
        matches = holds(r, r.day_of_week, t);
      }
    }
    if (!matches)
      out.push_back(fmt::format("schedule rule {} never matches (day {}, {}\u2013{})", i, r.day_of_week, r.start_time,
                                r.end_time));
  }
  return out;
}

runtime::JoinHandle<void> start_schedule_monitor(std::vector<settings::ScheduleRule> rules, ShutdownRx shutdown) {
  for (const auto& w : schedule_rule_warnings(rules)) log::warn(kTarget, "{}", w);
  return runtime::spawn("schedule_monitor", schedule_monitor_loop(std::move(rules), std::move(shutdown)));
}

}  // namespace vistrel::engine::monitors
