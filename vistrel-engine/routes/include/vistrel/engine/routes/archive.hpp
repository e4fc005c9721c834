#pragma once
// POST /archive/init, POST /archive/configure, POST /archive/run and GET /archive/status over
// the process's archive slot (AppState::archive_state), made on first use when start-up left it
// empty.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes::archive {

void add_archive_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes::archive
