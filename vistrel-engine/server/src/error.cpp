#include "vistrel/engine/server/error.hpp"

#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::server {

std::string_view kind_name(ServerErrorKind kind) noexcept {
  switch (kind) {
    case ServerErrorKind::route_table:
      return "route_table";
    case ServerErrorKind::unknown_handler:
      return "unknown_handler";
    case ServerErrorKind::openapi:
      return "openapi";
    case ServerErrorKind::serialize:
      return "serialize";
    case ServerErrorKind::bind:
      return "bind";
    case ServerErrorKind::io:
      return "io";
  }
  return "unknown";
}

}  // namespace vistrel::engine::server

namespace vistrel::engine::server {

std::string_view kind_name(BodyErrorKind kind) noexcept {
  switch (kind) {
    case BodyErrorKind::too_large:
      return "too_large";
    case BodyErrorKind::not_readable:
      return "not_readable";
  }
  return "unknown";
}

std::string_view kind_name(WsErrorKind kind) noexcept {
  switch (kind) {
    case WsErrorKind::closed:
      return "closed";
    case WsErrorKind::too_large:
      return "too_large";
    case WsErrorKind::io:
      return "io";
  }
  return "unknown";
}

}  // namespace vistrel::engine::server
