#pragma once
// The pipes at start-up: the pipes folder, the "pi" agent, the manager with its built-in pipes,
// the installed pipes loaded, the agents a previous run left behind ended, the executions it left
// running marked, and the scheduler started. Nothing here stops the start-up: a failure is logged
// and the engine runs without pipes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vistrel::db {
class DatabaseManager;
}
namespace vistrel::pipes {
class PipeManager;
class PermissionRegistry;
}  // namespace vistrel::pipes

namespace vistrel::engine::record {

struct PipesBandOptions {
  std::filesystem::path data_dir;
  std::uint16_t port = 3030;
  std::shared_ptr<db::DatabaseManager> db;
  // The local API's key, only when API auth is on.
  std::optional<std::string> local_api_key;
  // The registry of the run tokens, shared with the request layers.
  std::shared_ptr<pipes::PermissionRegistry> registry;
};

// The manager with its scheduler running, or null when the pipes could not be set up.
boost::asio::awaitable<std::shared_ptr<pipes::PipeManager>> start_pipes_band(PipesBandOptions options);

}  // namespace vistrel::engine::record
