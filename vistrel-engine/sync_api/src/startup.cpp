#include "vistrel/engine/sync_api/startup.hpp"

#include <fmt/format.h>

#include "vistrel/engine/sync_api/events.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/sync/machine_id.hpp"
#include "vistrel/sync/service.hpp"

namespace vistrel::engine::sync_api {
namespace {

constexpr std::string_view kTarget = "vistrel_engine::cli::sync";

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<SyncService>, std::string>> start_startup_sync(
    StartupSyncOptions o) {
  if (!o.token || o.token->empty()) co_return std::unexpected("--sync-token or VISTREL_SYNC_TOKEN required for sync");
  if (!o.password || o.password->empty())
    co_return std::unexpected("--sync-password or VISTREL_SYNC_PASSWORD required for sync");
  // Checked before anything reaches the cloud: 0 cannot drive the service's timer.
  if (o.interval_secs == 0) co_return std::unexpected(std::string(sync::kSyncIntervalTooSmall));
  std::string machine_id;
  if (o.machine_id && !o.machine_id->empty()) {
    machine_id = *o.machine_id;
  } else {
    auto load = [dir = o.data_dir] { return sync::load_or_create_machine_id(dir); };
    auto stored = co_await runtime::spawn_blocking(std::move(load));
    if (!stored) co_return std::unexpected(stored.error().to_string());
    machine_id = std::move(*stored);
  }
  log::info(kTarget, "sync machine ID: {}", machine_id);
  auto host = [] { return sync::device_host_name(); };
  std::string device_name = co_await runtime::spawn_blocking(std::move(host));
  auto config = sync::sync_config_new(std::move(*o.token), machine_id, std::move(device_name), "linux");
  auto made = sync::SyncManager::create(std::move(config));
  if (!made) co_return std::unexpected(made.error().to_string());
  std::shared_ptr<sync::SyncManager> manager = std::move(*made);
  auto initialized = co_await manager->sync_initialize(std::move(*o.password));
  if (!initialized) co_return std::unexpected(initialized.error().to_string());
  log::info(kTarget, "sync initialized for {} user", *initialized ? "new" : "existing");

  sync::SyncServiceConfig service_config;
  service_config.blob_types = {sync::BlobType::ocr, sync::BlobType::transcripts};
  service_config.interval_secs = o.interval_secs;
  service_config.limit = 10;
  service_config.enabled = true;
  service_config.sync_on_start = true;
  auto provider = std::make_shared<sync_provider::EngineSyncProvider>(machine_id, o.db);
  auto service = std::make_shared<sync::SyncService>(manager, std::move(service_config), std::move(provider));
  auto started = sync::sync_service_start(std::move(service));
  if (!started) co_return std::unexpected(started.error().message);
  SyncCells cells;
  (void)runtime::spawn("sync_service_event_loop",
                       sync_service_event_loop(std::move(started->events), std::optional<SyncCells>(cells)));
  log::info(kTarget, "cloud sync service started");
  co_return std::make_shared<SyncService>(std::move(machine_id), std::move(manager), started->handle, cells);
}

boost::asio::awaitable<void> stop_startup_sync(const std::shared_ptr<SyncService>& service) {
  if (!service) co_return;
  log::info(kTarget, "stopping sync service");
  sync::SyncServiceHandle handle = service->handle;
  (void)co_await handle.stop();
}

}  // namespace vistrel::engine::sync_api
