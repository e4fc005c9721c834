#include "vistrel/engine/server/route_table.hpp"

#include "vistrel/core/json_writer.hpp"

namespace vistrel::engine::server {

namespace {
template <class Rows>
bool names(const Rows& rows, std::string_view key) {
  for (const auto& r : rows)
    if (r.key == key) return true;
  return false;
}
}  // namespace

bool is_route_table_key(std::string_view key) {
  return names(kDocumentedRoutes, key) || names(kFurtherRoutes, key) || names(kPipesRoutes, key) ||
         names(kMcpServerRoutes, key) || names(kPowerRoutes, key) || names(kMainRouterRoutes, key);
}

Response not_implemented_response(std::string_view key) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().member("error", "not implemented yet").member("handler", key).end_object();
  return Response::json(501, std::move(out));
}

Handler not_implemented_handler(std::string key) {
  return
      [key = std::move(key)](Request) -> boost::asio::awaitable<Response> { co_return not_implemented_response(key); };
}

}  // namespace vistrel::engine::server
