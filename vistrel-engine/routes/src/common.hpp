#pragma once
// Small pieces the handlers of this library share.
#include <cstdint>
#include <expected>
#include <string_view>

#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::routes {

// The path parameter `name` as a signed 64-bit integer, or the HTTP layer's 400 plain text.
std::expected<std::int64_t, server::Response> path_i64(const server::Request& req, std::string_view name);

// {"error": message} with the status.
inline server::Response error_response(std::uint16_t status, std::string message) {
  return api::error_json_with_status(status, std::move(message));
}

}  // namespace vistrel::engine::routes
