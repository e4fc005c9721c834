#pragma once
// One finished run of a pipe as the system keeps it: a JSON file per run under the pipe's
// "logs" folder and a short in-memory history per pipe (the manager's recent_run_logs).
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace vistrel::core {
class JsonWriter;
}

namespace vistrel::pipes {

using RunLogTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Members in their written order. (`stdout`/`stderr` are macros of <cstdio>, hence the suffix;
// the JSON keys are "stdout" and "stderr".)
struct PipeRunLog {
  std::string pipe_name;
  RunLogTime started_at{};
  RunLogTime finished_at{};
  bool success = false;
  std::string stdout_text;  // the filtered agent output
  std::string stderr_text;  // the agent's standard error, or the error or time-out message
  friend bool operator==(const PipeRunLog&, const PipeRunLog&) = default;
};

// The records of one pipe, oldest first, at most kMaxRecentRunLogs.
using RunLogRing = std::deque<PipeRunLog>;
inline constexpr std::size_t kMaxRecentRunLogs = 50;

// "2026-03-14T08:00:00Z", "…:00.250Z": UTC RFC 3339 with the fewest of 0, 3, 6 or 9 fraction
// digits that show the value exactly (the JSON writer's date-time form, without the quotes).
std::string run_log_time_text(RunLogTime t);

// {"pipe_name", "started_at", "finished_at", "success", "stdout", "stderr"} in that order, times
// as UTC RFC 3339 with "Z" and 0, 3, 6 or 9 fraction digits.
void write_pipe_run_log(core::JsonWriter& out, const PipeRunLog& log);
// The compact form (API bodies).
std::string pipe_run_log_json(const PipeRunLog& log);
// The file form: two-space indent, one key per line, no final line break.
std::string pipe_run_log_pretty(const PipeRunLog& log);

}  // namespace vistrel::pipes
