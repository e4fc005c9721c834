#include "common.hpp"

#include "vistrel/engine/api/query.hpp"

namespace vistrel::engine::routes {

std::expected<std::int64_t, server::Response> path_i64(const server::Request& req, std::string_view name) {
  return api::read_path_i64(req, name);
}

}  // namespace vistrel::engine::routes
