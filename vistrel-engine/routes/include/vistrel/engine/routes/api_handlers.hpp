#pragma once
// Every route handler the engine serves, registered under its route-table key.
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes::health {
struct HealthInputs;  // vistrel/engine/routes/health.hpp
}

namespace vistrel::engine::routes {

void add_api_handlers(server::HandlerRegistry& handlers);
// The same, with /health reading the running components through `health`.
void add_api_handlers(server::HandlerRegistry& handlers, const health::HealthInputs& health);

}  // namespace vistrel::engine::routes
