#pragma once
// POST /retention/configure, POST /retention/run and GET /retention/status over the process's
// retention slot (AppState::retention_state), made on first use when start-up left it empty.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes::retention {

void add_retention_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes::retention
