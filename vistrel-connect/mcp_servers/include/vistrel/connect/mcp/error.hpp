#pragma once
// The one error of the MCP component: a kind for callers that branch and the message text the
// routes show unchanged (the display is the text itself).
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::connect {

enum class McpErrorKind : std::uint8_t {
  invalid,          // a configuration or request check failed
  io,               // mcp_servers.json could not be read or written
  corrupt,          // mcp_servers.json did not parse (it was quarantined)
  secret_store,     // the secret store failed or is absent
  not_found,        // no server with that id
  unreachable,      // the MCP server or an OAuth endpoint could not be reached
  protocol,         // the peer answered, but not usefully
  oauth,            // a sign-in step failed
  server_mismatch,  // a sign-in came back for another server
};
std::string_view kind_name(McpErrorKind kind);

struct McpError {
  McpErrorKind kind = McpErrorKind::protocol;
  std::string context;
  std::string message;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }

  static McpError make(McpErrorKind kind, std::string message) { return McpError{kind, {}, std::move(message)}; }
};
static_assert(runtime::ComponentError<McpError>);

}  // namespace vistrel::connect
