#pragma once
// Reply helpers of the capture routes and of the frame image replies.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine {
class HighFpsController;
}

namespace vistrel::engine::routes::capture {

// 400 {"error": message}.
api::ErrorPair bad_request(std::string_view message);
// The state's HD controller, or 503 "HD controller unavailable (vision disabled)".
std::expected<std::shared_ptr<HighFpsController>, api::ErrorPair> require_hd_controller(const server::AppState& state);

}  // namespace vistrel::engine::routes::capture

namespace vistrel::engine::routes {

// A built image reply passes through; a failure to build one is 500
// {"error": "Failed to create response: <text>"}.
server::Response response_error_fallback(std::expected<server::Response, std::string> built);

}  // namespace vistrel::engine::routes
