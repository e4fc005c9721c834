#pragma once
// Handlers of the element, tag, data-management and power routes, registered under their
// route-table keys.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes {

// Adds every handler of this library to `handlers`.
void add_content_data_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes
