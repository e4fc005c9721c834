#include "vistrel/pipes/run_log.hpp"

#include <nlohmann/json.hpp>

#include "vistrel/core/json_writer.hpp"

namespace vistrel::pipes {
namespace {

std::string datetime_text(RunLogTime t) {
  std::string quoted;
  core::json_append_datetime(quoted, t);
  return quoted.substr(1, quoted.size() - 2);
}

nlohmann::ordered_json run_log_value(const PipeRunLog& log) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["pipe_name"] = log.pipe_name;
  v["started_at"] = datetime_text(log.started_at);
  v["finished_at"] = datetime_text(log.finished_at);
  v["success"] = log.success;
  v["stdout"] = log.stdout_text;
  v["stderr"] = log.stderr_text;
  return v;
}

}  // namespace

void write_pipe_run_log(core::JsonWriter& out, const PipeRunLog& log) {
  out.begin_object()
      .member("pipe_name", log.pipe_name)
      .member("started_at", log.started_at)
      .member("finished_at", log.finished_at)
      .member("success", log.success)
      .member("stdout", log.stdout_text)
      .member("stderr", log.stderr_text)
      .end_object();
}

std::string pipe_run_log_json(const PipeRunLog& log) {
  std::string out;
  core::JsonWriter w(out);
  write_pipe_run_log(w, log);
  return out;
}

std::string pipe_run_log_pretty(const PipeRunLog& log) {
  return core::to_json_text_pretty(run_log_value(log), core::JsonKeyOrder::as_stored);
}

}  // namespace vistrel::pipes
