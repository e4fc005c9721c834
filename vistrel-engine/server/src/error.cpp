#include "vistrel/engine/server/error.hpp"

namespace vistrel::engine::server {

std::string_view kind_name(ServerErrorKind kind) noexcept {
  switch (kind) {
    case ServerErrorKind::route_table: return "route_table";
    case ServerErrorKind::unknown_handler: return "unknown_handler";
    case ServerErrorKind::openapi: return "openapi";
    case ServerErrorKind::serialize: return "serialize";
    case ServerErrorKind::bind: return "bind";
    case ServerErrorKind::io: return "io";
  }
  return "unknown";
}

}  // namespace vistrel::engine::server
