#pragma once
#include <filesystem>
#include <optional>

namespace vistrel::core {

// The engine's data folder: VISTREL_DATA_DIR when set and not empty, else ~/.vistrel
// ("/tmp" standing for the home folder when none is known). Never fails, creates nothing.
std::filesystem::path default_data_dir();

// The user's home folder: HOME when set and not empty, else the user database's entry.
std::optional<std::filesystem::path> home_dir();
// The same, or "/tmp" when none is known.
std::filesystem::path home_dir_or_tmp();

}  // namespace vistrel::core
