// Sessions: initialize, notifications/initialized, then the listing or the call.
#include <fmt/format.h>

#include "vistrel/connect/mcp/client.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"

#include "common.hpp"

namespace vistrel::connect {

using detail::err;

namespace {

constexpr std::string_view kTarget = "vistrel_connect::mcp";
constexpr int kMaxPages = 10;

McpJson initialize_params() {
  McpJson p = McpJson::object();
  p["capabilities"] = McpJson::object();
  McpJson info = McpJson::object();
  info["name"] = kMcpClientName;
  info["version"] = kMcpClientVersion;
  p["clientInfo"] = std::move(info);
  p["protocolVersion"] = kMcpProtocolVersion;
  return p;
}

McpJson page_params(const std::optional<std::string>& cursor) {
  McpJson p = McpJson::object();
  if (cursor) p["cursor"] = *cursor;
  return p;
}

McpJson call_params(const std::string& tool, McpJson arguments) {
  McpJson p = McpJson::object();
  p["arguments"] = std::move(arguments);
  p["name"] = tool;
  return p;
}

// Adds a page's tools; the next cursor, if the page named one.
std::expected<std::optional<std::string>, McpError> take_page(const McpJson& result, std::vector<McpTool>& tools,
                                                              std::string_view no_tools) {
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array())
    return std::unexpected(err(McpErrorKind::protocol, std::string(no_tools)));
  for (const auto& t : result["tools"]) {
    if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
    McpTool tool{t["name"].get<std::string>(), std::nullopt};
    if (t.contains("description") && t["description"].is_string())
      tool.description = t["description"].get<std::string>();
    tools.push_back(std::move(tool));
  }
  if (result.contains("nextCursor") && result["nextCursor"].is_string())
    return std::optional<std::string>(result["nextCursor"].get<std::string>());
  return std::optional<std::string>{};
}

McpResult<std::vector<McpTool>> list_over_stdio(StdioMcpHandle& p) {
  const auto limit = mcp_limits().stdio_list;
  if (auto init = co_await stdio_mcp_request(p, "initialize", initialize_params(), limit); !init)
    log::warn(kTarget, "[stdio-mcp] initialize failed (continuing): {}", init.error().message);
  co_await stdio_mcp_notify(p, "notifications/initialized", McpJson::object());
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    auto r = co_await stdio_mcp_request(p, "tools/list", page_params(cursor), limit);
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto next = take_page(*r, tools, "stdio MCP returned no `tools` array");
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) break;
    cursor = std::move(*next);
  }
  co_return tools;
}

}  // namespace

McpJson mcp_tool_json(const McpTool& tool) {
  McpJson o = McpJson::object();
  if (tool.description) o["description"] = *tool.description;
  o["name"] = tool.name;
  return o;
}

McpResult<std::vector<McpTool>> list_tools_stdio(std::string command, std::vector<std::string> args, McpEnv env,
                                                 McpRegistryPtr registry) {
  auto spawned = co_await spawn_stdio_mcp(std::move(command), std::move(args), std::move(env), std::move(registry));
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  StdioMcpHandle process = std::move(*spawned);
  auto tools = co_await list_over_stdio(process);
  co_await release_stdio_mcp(std::move(process));
  co_return tools;
}

McpResult<std::vector<McpTool>> list_tools_http(std::shared_ptr<core::HttpClient> client, std::string url,
                                                McpHeaderList headers) {
  // One blocking job for the whole session, as for a call.
  auto exchanges = [&]() -> std::expected<std::vector<McpTool>, McpError> {
    const auto limit = mcp_limits().http_list;
    std::optional<std::string> session;
    auto init = http_mcp_request_blocking(*client, url, "initialize", initialize_params(), headers, limit);
    if (!init)
      log::warn(kTarget, "[mcp] initialize failed (continuing): {}", init.error().message);
    else
      session = init->session_id;
    const McpHeaderList with_session = headers_with_session(headers, session);
    http_mcp_notify_blocking(*client, url, "notifications/initialized", McpJson::object(), with_session);
    std::vector<McpTool> tools;
    std::optional<std::string> cursor;
    for (int page = 0; page < kMaxPages; ++page) {
      auto r = http_mcp_request_blocking(*client, url, "tools/list", page_params(cursor), with_session, limit);
      if (!r) return std::unexpected(std::move(r.error()));
      auto next = take_page(r->result, tools, "MCP server returned no `tools` array");
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      cursor = std::move(*next);
    }
    return tools;
  };
  co_return co_await runtime::spawn_blocking(std::move(exchanges));
}

McpResult<std::vector<McpTool>> list_mcp_server_tools(McpRegistryPtr registry, std::string id) {
  auto server = co_await get_mcp_server(registry, id);
  if (!server) co_return std::unexpected(std::move(server.error()));
  if (!*server) co_return std::unexpected(err(McpErrorKind::not_found, fmt::format("unknown MCP server: {}", id)));
  McpServerConfig s = std::move(**server);
  if (s.transport == McpTransport::stdio)
    co_return co_await list_tools_stdio(s.command.value_or(""), s.args.value_or(std::vector<std::string>{}),
                                        s.env.value_or(McpEnv{}), registry);
  auto headers = co_await mcp_auth_headers(registry, s);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  co_return co_await list_tools_http(registry->http(), s.url, std::move(*headers));
}

McpResult<McpJson> call_mcp_server_tool(McpRegistryPtr registry, std::string id, std::string tool, McpJson arguments) {
  auto server = co_await get_mcp_server(registry, id);
  if (!server) co_return std::unexpected(std::move(server.error()));
  if (!*server) co_return std::unexpected(err(McpErrorKind::not_found, fmt::format("unknown MCP server: {}", id)));
  McpServerConfig s = std::move(**server);
  if (!s.enabled)
    co_return std::unexpected(err(McpErrorKind::invalid, fmt::format("MCP server '{}' is disabled", s.name)));
  auto lock = registry->call_lock(id);
  auto permit = co_await lock->acquire();
  if (!permit) co_return std::unexpected(err(McpErrorKind::protocol, permit.error().to_string()));
  const auto& limits = mcp_limits();
  if (s.transport == McpTransport::stdio) {
    auto spawned = co_await spawn_stdio_mcp(s.command.value_or(""), s.args.value_or(std::vector<std::string>{}),
                                            s.env.value_or(McpEnv{}), registry);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    StdioMcpHandle process = std::move(*spawned);
    if (auto init = co_await stdio_mcp_request(process, "initialize", initialize_params(), limits.call_initialize);
        !init)
      log::warn(kTarget, "[stdio-mcp] initialize failed (continuing): {}", init.error().message);
    co_await stdio_mcp_notify(process, "notifications/initialized", McpJson::object());
    auto result =
        co_await stdio_mcp_request(process, "tools/call", call_params(tool, std::move(arguments)), limits.stdio_call);
    co_await release_stdio_mcp(std::move(process));
    co_return result;
  }
  auto headers = co_await mcp_auth_headers(registry, s);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  // The three exchanges go out one after another in one blocking job: each needs the one before.
  auto exchanges = [&]() -> std::expected<McpJson, McpError> {
    core::HttpClient& http = *registry->http();
    std::optional<std::string> session;
    auto init =
        http_mcp_request_blocking(http, s.url, "initialize", initialize_params(), *headers, limits.call_initialize);
    if (!init)
      log::warn(kTarget, "[mcp] initialize failed (continuing): {}", init.error().message);
    else
      session = init->session_id;
    const McpHeaderList with_session = headers_with_session(*headers, session);
    http_mcp_notify_blocking(http, s.url, "notifications/initialized", McpJson::object(), with_session);
    auto r = http_mcp_request_blocking(http, s.url, "tools/call", call_params(tool, std::move(arguments)), with_session,
                                       std::nullopt);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->result);
  };
  co_return co_await runtime::spawn_blocking(std::move(exchanges));
}

}  // namespace vistrel::connect
