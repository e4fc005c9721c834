#include "vistrel/pipes/run_error.hpp"

namespace vistrel::pipes {

std::string_view kind_name(PipeRunErrorKind kind) noexcept {
  switch (kind) {
    case PipeRunErrorKind::not_found:
      return "not_found";
    case PipeRunErrorKind::agent_not_available:
      return "agent_not_available";
    case PipeRunErrorKind::agent_not_installed:
      return "agent_not_installed";
    case PipeRunErrorKind::already_running:
      return "already_running";
    case PipeRunErrorKind::no_presets:
      return "no_presets";
    case PipeRunErrorKind::preset_not_found:
      return "preset_not_found";
    case PipeRunErrorKind::io:
      return "io";
  }
  return "io";
}

std::string PipeRunError::to_string() const { return cause ? message + ": " + cause.message() : message; }

PipeRunError PipeRunError::make(PipeRunErrorKind kind, std::string context, std::string message,
                                std::error_code cause) {
  return {kind, std::move(context), std::move(message), cause};
}

}  // namespace vistrel::pipes
