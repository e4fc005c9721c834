#pragma once
// File-write confinement of a restricted pipe's agent with Landlock: the child starts from a
// short-lived thread that restricts itself first, so only the agent and its children are
// confined. Reads and the network stay as they are.
#include <expected>
#include <filesystem>
#include <vector>

#include "vistrel/core/process.hpp"

namespace vistrel::agents {

struct WriteConfinement {
  std::vector<std::filesystem::path> dirs;   // writable beneath
  std::vector<std::filesystem::path> files;  // writable themselves (/dev/null)
};

// The kernel's Landlock ABI version; 0 when it has none (or it is turned off).
int landlock_abi_version();

// Starts `command` confined to `rules`. Without Landlock it starts unconfined and warns once per
// process; a folder that cannot be opened is left out of the rules (it stays unwritable).
std::expected<core::Child, core::ProcessError> spawn_confined(const core::Command& command,
                                                              const WriteConfinement& rules);

}  // namespace vistrel::agents
