#include "vistrel/engine/cli/command_error.hpp"

#include <fmt/format.h>

namespace vistrel::engine::cli::db_context {

std::string snapshot(const std::filesystem::path& db, const std::filesystem::path& snapshot_path) {
  return fmt::format("failed to snapshot {} to {}", db.string(), snapshot_path.string());
}

std::string recover_pipeline() { return "`.recover` pipeline failed — original db.sqlite untouched"; }

std::string rename_aside(const std::filesystem::path& db) { return fmt::format("failed to rename {} aside", db.string()); }

std::string install_recovered(const std::filesystem::path& db) {
  return fmt::format("failed to install recovered db at {}", db.string());
}

std::string read_folder(const std::filesystem::path& folder) { return fmt::format("failed to read {}", folder.string()); }

std::string open_db(const std::filesystem::path& db) { return fmt::format("failed to open {}", db.string()); }

}  // namespace vistrel::engine::cli::db_context
