#pragma once
// Every route handler the engine serves, registered under its route-table key.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes {

void add_api_handlers(server::HandlerRegistry& handlers);

}  // namespace vistrel::engine::routes
