#pragma once
// The sync service as a vault participant: a lock pauses it (once no cycle runs, so nothing
// reads the database while it is suspended), an unlock resumes it. The service, its manager and
// its keys stay as they were.
#include <memory>
#include <string>

#include "vistrel/sync/service.hpp"
#include "vistrel/vault/manager.hpp"

namespace vistrel::sync {

// A service that has already ended counts as paused.
std::shared_ptr<vault::VaultParticipant> make_sync_service_participant(SyncServiceHandle handle,
                                                                       std::string name = "sync service");

}  // namespace vistrel::sync
