#pragma once
// The request bodies of the /mcp-servers routes, read by the shared body reader.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/engine/api/body.hpp"

namespace vistrel::engine::api {

// PUT /mcp-servers/:id. "transport" is free text: only "stdio" selects a stdio server.
struct UpsertBody {
  std::string name;
  std::optional<std::string> transport;
  std::string url;
  std::vector<McpHeader> headers;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  bool enabled = true;
};

// POST /mcp-servers/test: a definition tried out without saving it.
struct ProbeBody {
  std::optional<std::string> transport;
  std::string url;
  std::vector<McpHeader> headers;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::map<std::string, std::string>> env;
};

// POST /mcp-servers/:id/call.
struct CallBody {
  std::string tool;
  JsonValue arguments;  // null when absent
};

// POST /mcp-servers/:id/oauth/start; {} is the smallest body.
struct OAuthStartBody {
  std::optional<std::string> url;
  std::optional<std::string> name;
  std::vector<McpHeader> headers;
  bool enabled = true;
  std::optional<std::string> redirect_uri;
};

template <>
const BodyTable<UpsertBody>& body_table<UpsertBody>();
template <>
const BodyTable<ProbeBody>& body_table<ProbeBody>();
template <>
const BodyTable<CallBody>& body_table<CallBody>();
template <>
const BodyTable<OAuthStartBody>& body_table<OAuthStartBody>();

// Header entries compare by name and value.
inline bool operator==(const McpHeader& a, const McpHeader& b) { return a.name == b.name && a.value == b.value; }

}  // namespace vistrel::engine::api
