#include "vistrel/engine/routes/api_handlers.hpp"

#include "vistrel/engine/routes/handlers.hpp"
#include "vistrel/engine/routes/routes_a_handlers.hpp"
#include "vistrel/engine/routes/search.hpp"

namespace vistrel::engine::routes {

void add_api_handlers(server::HandlerRegistry& handlers) {
  add_content_data_handlers(handlers);
  add_frame_status_capture_handlers(handlers);
  search::add_search_summary_health_handlers(handlers);
}

}  // namespace vistrel::engine::routes
