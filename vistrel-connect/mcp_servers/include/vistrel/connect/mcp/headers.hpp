#pragma once
// The header list of an MCP server: cleaning and checking what a client sends before it is stored
// or sent, the stored-value merge, the bearer rule, and the shortening of quoted texts.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/engine/api/mcp_bodies.hpp"

namespace vistrel::connect {

using McpHeader = engine::api::McpHeader;
using McpHeaderList = std::vector<McpHeader>;

// Names trimmed of (Unicode) white space; entries whose name is then empty dropped; values and
// order unchanged.
McpHeaderList trim_header_names(McpHeaderList headers);
// The first failure's message: a CR, LF or NUL in a name, then in the value, then a name byte
// outside the HTTP token set. An empty name passes.
std::optional<std::string> validate_outgoing_headers(const McpHeaderList& headers);
// The entry to store for one header of an update: as sent when its value is not empty, else with
// the value stored under exactly that name (taken out of `stored`), else nothing.
std::optional<McpHeader> merge_header_update(std::map<std::string, std::string>& stored, McpHeader header);

// Every entry named "authorization" (any case) removed, then ("Authorization", "Bearer <token>").
void set_bearer_header(McpHeaderList& headers, std::string_view access_token);
// At most `limit` bytes, extended to the next character boundary, then "…" when cut.
std::string truncate_for_message(std::string_view text, std::size_t limit);
// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vistrel::connect
