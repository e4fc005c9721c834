#pragma once
// The environment of children that run code the engine does not control (an MCP server, a
// coding agent): the engine's own, less every VISTREL_* variable and the engine's credentials.
#include <span>
#include <string_view>

#include "vistrel/core/process.hpp"

namespace vistrel::core {

// Variables that hold the engine's own credentials.
std::span<const std::string_view> secret_env_names();
// Environment::inherit() with every VISTREL_* variable and every secret_env_names() entry removed.
Environment environment_without_secrets();

}  // namespace vistrel::core
