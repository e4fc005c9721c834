#pragma once
// GET /vault/status, POST /vault/setup, /vault/lock and /vault/unlock over the engine's vault
// manager (AppState::vault_manager).
#include <string>

#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/vault/vault_state.hpp"

namespace vistrel::engine::routes::vault {

// "none", "locked", "unlocked" or {"migrating":{"progress":x}} (x null when not finite).
std::string vault_state_json(const vistrel::vault::VaultState& state);

void add_vault_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes::vault
