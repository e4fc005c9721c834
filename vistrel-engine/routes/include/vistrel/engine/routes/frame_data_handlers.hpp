#pragma once
// Handlers of the frame navigation, monitor list, vision and audio status, HD capture, content
// and data routes, registered under their route-table keys.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes {

void add_frame_data_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes
