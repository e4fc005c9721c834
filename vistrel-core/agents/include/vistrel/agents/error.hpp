#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::agents {

enum class AgentErrorKind : std::uint8_t {
  not_installed,  // the pinned agent or its runtime is missing or at another version
  not_found,      // no agent program to start
  io,             // a file of the agent could not be written, or a pipe, read or wait failed
  spawn,          // the agent could not be started
};

std::string_view kind_name(AgentErrorKind kind);

struct AgentError {
  AgentErrorKind kind = AgentErrorKind::io;
  std::string context;
  std::string message;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};

static_assert(runtime::ComponentError<AgentError>);

}  // namespace vistrel::agents
