#pragma once
// The /mcp-servers routes: list, read, insert-or-replace and delete servers, try a definition,
// list a saved server's tools, call one, and connect it by OAuth (start, the browser's callback,
// status, disconnect). Their state is the router's `McpServersApiState`, whose `live_servers`
// the builder's hook fills before the router is built.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/http.hpp"

namespace vistrel::connect {
class McpRegistry;
}

namespace vistrel::engine {

// What the MCP handlers keep between requests: the registry (call locks, single-flight token
// refreshes, the live stdio children). Pending sign-ins live in the secret store.
class McpLiveServers {
 public:
  explicit McpLiveServers(std::shared_ptr<connect::McpRegistry> registry) : registry_(std::move(registry)) {}
  const std::shared_ptr<connect::McpRegistry>& registry() const { return registry_; }
  // Every stdio server still running: group killed, child reaped. The count.
  std::size_t stop_stdio_servers();

 private:
  std::shared_ptr<connect::McpRegistry> registry_;
};

namespace mcp_servers_api {

void add_mcp_handlers(server::HandlerRegistry& handlers);
// The builder hook: a registry over the state's data folder, secret-store slot and file lock,
// with the MCP client's limits.
std::shared_ptr<McpLiveServers> make_live_servers(const server::McpServersApiState& state);
// The sign-in result page (message HTML-escaped: &, <, > and ").
server::Response mcp_oauth_result_page(std::uint16_t status, std::string_view message);
// The callback of a server id: "http://localhost:<port>/mcp-servers/<id escaped>/oauth/callback".
std::string default_redirect_uri(std::string_view id, std::uint16_t port);

}  // namespace mcp_servers_api
}  // namespace vistrel::engine
