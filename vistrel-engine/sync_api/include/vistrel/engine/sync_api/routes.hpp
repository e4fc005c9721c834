#pragma once
// The sync routes: POST /sync/init, GET /sync/status, POST /sync/trigger, POST /sync/lock and
// POST /sync/download, over the process's slot (AppState::sync_state).
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/sync_api/state.hpp"
#include "vistrel/vault/manager.hpp"

namespace vistrel::engine::sync_api {

inline constexpr std::uint32_t kMaxDownloadHours = 87'600;  // ten years

// Registers the five handlers under their route-table keys.
void add_sync_handlers(server::HandlerRegistry& handlers);

// The builder's prepare_state step: the slot, with the start-up's service (ApiServer::
// sync_service) published in it when there is one.
void prepare_sync_state(server::AppState& state, const server::ApiServer& server);

// The slot of `state`, made when the builder did not make one.
std::shared_ptr<SyncStateSlot> sync_slot_of(server::AppState& state);

// The end of serving: the published runtime's service is told to stop and its download loop
// ends at its next wait, before the database closes. The slot is left empty.
boost::asio::awaitable<void> halt_sync(std::shared_ptr<SyncStateSlot> slot);

// A vault lock pauses the published service (once no cycle runs) and closes the download loops'
// gate; the unlock opens it and resumes the service. The runtime is kept.
std::shared_ptr<vault::VaultParticipant> make_sync_participant(std::shared_ptr<SyncStateSlot> slot);

}  // namespace vistrel::engine::sync_api
