#include "vistrel/pipes/run_log.hpp"

#include <nlohmann/json.hpp>

#include "vistrel/core/json_writer.hpp"

namespace vistrel::pipes {
namespace {

// The one builder; members in the record's order.
nlohmann::ordered_json run_log_value(const PipeRunLog& log) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["pipe_name"] = log.pipe_name;
  v["started_at"] = run_log_time_text(log.started_at);
  v["finished_at"] = run_log_time_text(log.finished_at);
  v["success"] = log.success;
  v["stdout"] = log.stdout_text;
  v["stderr"] = log.stderr_text;
  return v;
}

}  // namespace

std::string run_log_time_text(RunLogTime t) {
  std::string quoted;
  core::json_append_datetime(quoted, t);
  return quoted.substr(1, quoted.size() - 2);
}

void write_pipe_run_log(core::JsonWriter& out, const PipeRunLog& log) {
  out.json(run_log_value(log), core::JsonKeyOrder::as_stored);
}

std::string pipe_run_log_json(const PipeRunLog& log) {
  return core::to_json_text(run_log_value(log), core::JsonKeyOrder::as_stored);
}

std::string pipe_run_log_pretty(const PipeRunLog& log) {
  return core::to_json_text_pretty(run_log_value(log), core::JsonKeyOrder::as_stored);
}

}  // namespace vistrel::pipes
