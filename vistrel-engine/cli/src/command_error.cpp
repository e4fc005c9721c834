#include "vistrel/engine/cli/command_error.hpp"

#include <fmt/format.h>

namespace vistrel::engine {

EngineError EngineError::context(std::string outer) && {
  std::vector<std::string> chain;
  chain.reserve(causes.size() + 1);
  chain.push_back(std::move(message));
  for (auto& c : causes) chain.push_back(std::move(c));
  return EngineError(std::move(outer), std::move(chain));
}

std::string EngineError::report() const {
  std::string out = message;
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    " + causes.front();
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("\n    {}: {}", i, causes[i]);
    }
  }
  return out;
}

}  // namespace vistrel::engine

namespace vistrel::engine::cli::db_context {

std::string snapshot(const std::filesystem::path& db, const std::filesystem::path& snapshot_path) {
  return fmt::format("failed to snapshot {} to {}", db.string(), snapshot_path.string());
}

std::string recover_pipeline() { return "`.recover` pipeline failed — original db.sqlite untouched"; }

std::string rename_aside(const std::filesystem::path& db) {
  return fmt::format("failed to rename {} aside", db.string());
}

std::string install_recovered(const std::filesystem::path& db) {
  return fmt::format("failed to install recovered db at {}", db.string());
}

std::string read_folder(const std::filesystem::path& folder) {
  return fmt::format("failed to read {}", folder.string());
}

std::string open_db(const std::filesystem::path& db) { return fmt::format("failed to open {}", db.string()); }

}  // namespace vistrel::engine::cli::db_context
