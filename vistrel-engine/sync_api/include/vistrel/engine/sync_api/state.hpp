#pragma once
// The engine's live cloud sync as the API sees it: the runtime (this device's sync identity, the
// unlocked manager, the upload service's handle and four status cells) in the slot of AppState.
// POST /sync/init publishes one, POST /sync/lock takes it out; the record start-up publishes its
// own service there too (without a download loop), so the API reports it and can stop it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/rw_lock.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/watch.hpp"
#include "vistrel/sync/manager.hpp"
#include "vistrel/sync/service.hpp"

namespace vistrel::engine {

namespace sync_api {

using FlagCell = runtime::RwLock<bool>;
using TextCell = runtime::RwLock<std::optional<std::string>>;

// Each cell has its own lock, taken for one read or one write. The event consumer writes the
// first three, the download loop the last; both keep them after the runtime is gone.
struct SyncCells {
  SyncCells() = default;  // not an aggregate: safe as a temporary inside a co_await
  std::shared_ptr<FlagCell> is_syncing = std::make_shared<FlagCell>(false);
  std::shared_ptr<TextCell> last_sync = std::make_shared<TextCell>();
  std::shared_ptr<TextCell> last_error = std::make_shared<TextCell>();
  std::shared_ptr<TextCell> last_download_at = std::make_shared<TextCell>();
};

struct SyncRuntime {
  SyncRuntime(std::string machine_id, std::shared_ptr<sync::SyncManager> manager, sync::SyncServiceHandle service,
              SyncCells cells, runtime::CancellationToken download_stop = {})
      : machine_id(std::move(machine_id)),
        manager(std::move(manager)),
        service(std::move(service)),
        cells(std::move(cells)),
        download_stop(std::move(download_stop)) {}
  std::string machine_id;
  std::shared_ptr<sync::SyncManager> manager;
  sync::SyncServiceHandle service;
  SyncCells cells;
  // Fired by POST /sync/lock: the runtime's download loop ends at its next wait (the start-up's
  // runtime has none).
  runtime::CancellationToken download_stop;
};

// Closed while a vault lock holds the data folder: download passes wait at the gate, and a
// service published meanwhile starts paused. Shared by every runtime of the process.
class PauseGate {
 public:
  PauseGate();
  void set_paused(bool paused);
  bool paused() const;
  // Returns once the gate is open (true), or when `stop` fires first (false).
  boost::asio::awaitable<bool> wait_open(const runtime::CancellationToken& stop) const;

 private:
  runtime::watch::Sender<bool> tx_;
};

struct DownloadLoopTiming {
  std::chrono::seconds first_wait{30};
  std::chrono::seconds ceiling{1800};
};

}  // namespace sync_api

// The record start-up's running service (ApiServer::sync_service): published in the slot when the
// router state is prepared.
class SyncService {
 public:
  SyncService(std::string machine_id, std::shared_ptr<sync::SyncManager> manager, sync::SyncServiceHandle handle,
              sync_api::SyncCells cells)
      : machine_id(std::move(machine_id)),
        manager(std::move(manager)),
        handle(std::move(handle)),
        cells(std::move(cells)) {}
  std::string machine_id;
  std::shared_ptr<sync::SyncManager> manager;
  sync::SyncServiceHandle handle;
  sync_api::SyncCells cells;
};

class SyncStateSlot {
 public:
  using Lock = runtime::RwLock<std::optional<sync_api::SyncRuntime>>;

  Lock& lock() { return lock_; }
  // Held by an initialisation from its check to its publish: of two at once, one starts a
  // runtime and the other answers 409.
  runtime::Semaphore& init_gate() { return init_gate_; }
  const std::shared_ptr<sync_api::PauseGate>& pause() const { return pause_; }
  // What the download loops of this slot's runtimes wait (tests shorten it).
  sync_api::DownloadLoopTiming download_timing;

 private:
  Lock lock_;
  runtime::Semaphore init_gate_{1};
  std::shared_ptr<sync_api::PauseGate> pause_ = std::make_shared<sync_api::PauseGate>();
};

}  // namespace vistrel::engine
