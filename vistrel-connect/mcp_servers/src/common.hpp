#pragma once
// Small pieces the sources of this library share.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vistrel/connect/mcp/error.hpp"

namespace vistrel::connect::detail {

inline McpError err(McpErrorKind kind, std::string message) { return McpError::make(kind, std::move(message)); }

inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// "Basic <base64 of user:password>".
std::string basic_auth(std::string_view user, std::string_view password);

// A text member: none when absent or null; `ok` cleared when it is something else.
inline std::optional<std::string> opt_string(const nlohmann::ordered_json& o, const char* key, bool& ok) {
  if (!o.contains(key) || o[key].is_null()) return std::nullopt;
  if (!o[key].is_string()) {
    ok = false;
    return std::nullopt;
  }
  return o[key].get<std::string>();
}

// A JSON-RPC request, or a notification when `id` is null.
inline nlohmann::ordered_json jsonrpc_message(nlohmann::ordered_json id, const std::string& method,
                                              nlohmann::ordered_json params) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  if (!id.is_null()) m["id"] = std::move(id);
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  m["params"] = std::move(params);
  return m;
}

}  // namespace vistrel::connect::detail
