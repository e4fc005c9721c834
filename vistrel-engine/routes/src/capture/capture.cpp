#include "vistrel/engine/routes/capture.hpp"

#include <fmt/format.h>

namespace vistrel::engine::routes::capture {

api::ErrorPair bad_request(std::string_view message) { return api::error_pair_with_status(400, std::string(message)); }

std::expected<std::shared_ptr<HighFpsController>, api::ErrorPair> require_hd_controller(const server::AppState& state) {
  if (state.hd_controller) return state.hd_controller;
  return std::unexpected(api::error_pair_with_status(503, "HD controller unavailable (vision disabled)"));
}

}  // namespace vistrel::engine::routes::capture

namespace vistrel::engine::routes {

server::Response response_error_fallback(std::expected<server::Response, std::string> built) {
  if (built) return std::move(*built);
  return server::Response::json_error(500, fmt::format("Failed to create response: {}", built.error()));
}

}  // namespace vistrel::engine::routes
