#pragma once
// Shared by the bookkeeping files, favourites and the manager's operations.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/pipes/registry_error.hpp"

namespace vistrel::pipes::detail {

// Renames a corrupt file to corrupt_aside_path (logged); a file already gone is fine. Called
// under the file's update lock, just before the write that replaces it.
std::optional<PipeRegistryError> move_corrupt_aside(const std::filesystem::path& file, std::string_view operation);

// A pipe.md as text: the read error, or the UTF-8 error for bytes that are not text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace vistrel::pipes::detail
