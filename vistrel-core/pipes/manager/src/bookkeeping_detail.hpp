#pragma once
// Shared by the bookkeeping files and favourites.
#include <filesystem>
#include <optional>
#include <string_view>

#include "vistrel/pipes/registry_error.hpp"

namespace vistrel::pipes::detail {

// Renames a corrupt file to corrupt_aside_path (logged); a file already gone is fine. Called
// under the file's update lock, just before the write that replaces it.
std::optional<PipeRegistryError> move_corrupt_aside(const std::filesystem::path& file, std::string_view operation);

}  // namespace vistrel::pipes::detail
