#pragma once
// The write probe of the coding agents' home folders (Codex, Claude Code): the folder the memory
// export writes into must exist (made owner-only when missing) and take a file.
#include <filesystem>
#include <string>

#include "vistrel/connect/integration.hpp"

namespace vistrel::connect::services {

// Makes the folder when missing, writes ".vistrel-write-probe" ("ok") and removes it again.
// "ready ({folder})", or "cannot create {folder}: {error}" / "{folder} is not writable: {error}".
TestResult probe_home_folder(const std::filesystem::path& folder);

// The "home_path" credential as the memory export's resolvers read their settings.
nlohmann::ordered_json home_settings(const Credentials& credentials);

}  // namespace vistrel::connect::services
