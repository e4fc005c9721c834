#pragma once
// Cloud sync started by `record --enable-sync`: its own provider, manager and service (ocr and
// transcripts), the event logger, and the stop at shutdown.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/sync_api/state.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine::sync_api {

struct StartupSyncOptions {
  std::optional<std::string> token;     // secret
  std::optional<std::string> password;  // secret
  std::optional<std::string> machine_id;
  std::uint64_t interval_secs = 300;
  std::filesystem::path data_dir;
  std::shared_ptr<db::DatabaseManager> db;
};

// Checks the options, initialises the account and starts the service and its logger ("sync
// machine ID: {}", "sync initialized for {} user", "cloud sync service started"). Errors: the text
// that follows "failed to start sync service: ".
boost::asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>> start_startup_sync(
    StartupSyncOptions options);

// "stopping sync service", then the stop command; its outcome is not waited for.
boost::asio::awaitable<void> stop_startup_sync(const std::shared_ptr<SyncService>& service);

}  // namespace vistrel::engine::sync_api
