#include "vistrel/pipes/schedule.hpp"

namespace vistrel::pipes {

PipeSchedule parse_pipe_schedule(std::string_view) { return {}; }
std::optional<std::uint64_t> parse_interval_schedule(std::string_view) { return std::nullopt; }
bool schedule_due(const PipeSchedule&, ScheduleTime, ScheduleTime, const date::time_zone*) { return false; }
std::optional<ScheduleTime> next_schedule_time(const PipeSchedule&, ScheduleTime, const date::time_zone*) {
  return std::nullopt;
}

}  // namespace vistrel::pipes
