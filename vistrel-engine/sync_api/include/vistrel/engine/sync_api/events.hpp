#pragma once
// The two drains of a sync service's event channel. Each runs as a detached task that owns the
// receiver and ends at the service's Stopped event or when the channel closes.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/sync_api/state.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/sync/service.hpp"

namespace vistrel::engine::sync_api {

// Logs each event and keeps the status cells (is_syncing, last_sync, last_error) current.
boost::asio::awaitable<void> sync_event_consumer(runtime::mpsc::Receiver<sync::SyncEvent> events, SyncCells cells);

// The record start-up's logger: the same events in its own words. With `cells` (the start-up's
// service is published in the slot) it keeps them as the consumer above does.
boost::asio::awaitable<void> sync_service_event_loop(runtime::mpsc::Receiver<sync::SyncEvent> events,
                                                     std::optional<SyncCells> cells = std::nullopt);

// "3 blobs uploaded (1536 bytes) in 0.50s": the part both consumers share.
std::string cycle_summary(const sync::SyncCycleReport& report);

}  // namespace vistrel::engine::sync_api
