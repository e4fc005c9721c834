#pragma once
#include <cstdint>
#include <string>

#include "vistrel/engine/cli/commands.hpp"
#include "vistrel/engine/entry.hpp"

namespace vistrel::engine {

// `status`'s options exactly as the command line reads them.
using StatusArgs = cli::StatusArgs;

std::string human_size(std::uint64_t bytes);
EngineResult run_status(const StatusArgs& args);

}  // namespace vistrel::engine
