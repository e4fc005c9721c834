#pragma once
// Handlers of the frame navigation, display and pipeline status, and HD capture routes,
// registered under their route-table keys.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes {

void add_frame_status_capture_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes
