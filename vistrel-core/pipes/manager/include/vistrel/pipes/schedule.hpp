#pragma once
// When a pipe runs: the `schedule` text of its front matter read as an interval, a cron
// expression in local time, a one-off instant or manual.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "vistrel/pipes/cron.hpp"

namespace vistrel::pipes {

using ScheduleTime = std::chrono::system_clock::time_point;  // UTC

struct PipeSchedule {
  struct Manual {
    friend bool operator==(const Manual&, const Manual&) = default;
  };
  struct Interval {
    std::uint64_t seconds = 0;
    friend bool operator==(const Interval&, const Interval&) = default;
  };
  struct Cron {
    CronSchedule cron;
    friend bool operator==(const Cron&, const Cron&) = default;
  };
  struct At {
    ScheduleTime instant;
    friend bool operator==(const At&, const At&) = default;
  };
  std::variant<Manual, Interval, Cron, At> value;

  bool is_manual() const { return std::holds_alternative<Manual>(value); }
  friend bool operator==(const PipeSchedule&, const PipeSchedule&) = default;
};

// Never fails: a text no rule reads is Manual.
PipeSchedule parse_pipe_schedule(std::string_view text);

// "every 2 hours", "30m", "every 90 sec": the duration in seconds, or none.
std::optional<std::uint64_t> parse_interval_schedule(std::string_view text);

// Whether the schedule is due at `now`. `last_run` is the last recorded run, the UNIX epoch
// when there is none. Cron times are read in `zone` (nullptr: the local zone).
bool schedule_due(const PipeSchedule& schedule, ScheduleTime last_run, ScheduleTime now,
                  const date::time_zone* zone = nullptr);

// The first time after `after` the schedule names, for display: an interval counts from
// `after`, a one-off gives its instant when it is later, manual gives none.
std::optional<ScheduleTime> next_schedule_time(const PipeSchedule& schedule, ScheduleTime after,
                                               const date::time_zone* zone = nullptr);

}  // namespace vistrel::pipes
