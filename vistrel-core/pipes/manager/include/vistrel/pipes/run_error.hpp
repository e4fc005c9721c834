#pragma once
// The error value of the pipe run paths and their building blocks: refusals before a run starts
// (the texts users read on the command line) and the file errors of the run logs and sessions.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::pipes {

enum class PipeRunErrorKind {
  not_found,            // the pipe is not in the table
  agent_not_available,  // no executor of that name
  agent_not_installed,  // the executor cannot find its agent
  already_running,
  no_presets,
  preset_not_found,
  io,
};
std::string_view kind_name(PipeRunErrorKind kind) noexcept;

struct PipeRunError {
  PipeRunErrorKind kind = PipeRunErrorKind::io;
  std::string context;  // the operation, e.g. "write_run_log"
  std::string message;  // what the user reads
  std::error_code cause;
  // The message, then ": <cause>" when there is a cause.
  std::string to_string() const;
  static PipeRunError make(PipeRunErrorKind kind, std::string context, std::string message, std::error_code cause = {});
};
static_assert(runtime::ComponentError<PipeRunError>);

template <class T>
using PipeRunResult = std::expected<T, PipeRunError>;

}  // namespace vistrel::pipes
