#pragma once
// Errors of the HTTP server and its router builder.
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::server {

enum class ServerErrorKind : std::uint8_t {
  route_table,      // a malformed or duplicate route, a parameter name clash
  unknown_handler,  // a handler registered under a key no route table names
  openapi,          // a documented route the document cannot take (missing operation, method)
  serialize,        // the API document could not be written
  bind,             // the listening socket could not be opened
  io,               // any other socket failure
};

std::string_view kind_name(ServerErrorKind kind) noexcept;

struct ServerError {
  ServerErrorKind kind = ServerErrorKind::io;
  std::string context;  // what was being done: the route, the address, ...
  std::string message;  // the text start-up prints after "Error: "

  static ServerError make(ServerErrorKind kind, std::string context, std::string message) {
    return ServerError{kind, std::move(context), std::move(message)};
  }
  // The message alone: route-table and document faults are reported with their own text.
  const std::string& to_string() const { return message; }
};
static_assert(runtime::ComponentError<ServerError>);

}  // namespace vistrel::engine::server
