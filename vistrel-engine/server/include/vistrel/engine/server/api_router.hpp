#pragma once
// The router builder: turns the entry's `ApiServer` into the finished router of the engine, with
// every route group mounted, `AppState` applied and the middleware stack around every route.
//
// Steps whose components come later are hooks kept in their place; an empty hook skips its step
// (the reporters, the hot-frame-cache warm-up, the frame cache, the browser registrations, the
// connections router, the WhatsApp reconnection, the middleware).
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/openapi/schema_registry.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/error.hpp"
#include "vistrel/engine/server/route_table.hpp"
#include "vistrel/engine/server/router.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/semaphore.hpp"

namespace vistrel::engine {
class McpLiveServers;  // what the MCP handlers keep between requests
}

namespace vistrel::engine::server {

// openapi.hpp (its JSON document is not needed to name them).
class OperationRegistry;
using ApiSchemaRegistry = core::SchemaRegistry;

// The handlers of the route tables, by key. Components add theirs; the builder binds them.
class HandlerRegistry {
 public:
  // A second handler under one key replaces the first.
  void add(std::string key, Handler handler);
  const Handler* find(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::size_t size() const { return handlers_.size(); }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// The state of the MCP-server router.
struct McpServersApiState {
  std::string data_dir;
  // The HTTP client the MCP handlers use is built with these two (the client itself comes with
  // the MCP component).
  std::chrono::seconds http_connect_timeout{10};
  std::chrono::seconds http_request_timeout{300};
  std::shared_ptr<McpLiveServers> live_servers;
  // Taken by the removal handler while it changes the stored server list.
  std::shared_ptr<runtime::Semaphore> servers_file_lock = std::make_shared<runtime::Semaphore>(1);
  std::shared_ptr<SecretStoreSlot> secret_store;  // the main state's: filled by an unlock too
};

// The two browsers the builder registers (the connections and bridges components use these).
inline constexpr std::string_view kUserBrowserId = "user-browser";
inline constexpr std::string_view kUserBrowserName = "Your Browser";
inline constexpr std::string_view kUserBrowserDescription =
    "The user's real browser via the vistrel extension. Has their actual logged-in sessions, cookies, passkeys — use "
    "this when the task needs the user's identity (their email, social accounts, banks, anything they're logged "
    "into). The user can see what's happening in their own browser tabs.";
inline constexpr std::string_view kOwnedBrowserId = "owned-default";
inline constexpr std::string_view kOwnedBrowserName = "Owned Browser";
inline constexpr std::string_view kOwnedBrowserDescription =
    "An isolated app-managed webview with its own persistent cookie jar. Starts logged out; when a site has matching "
    "browser cookies, Vistrel asks the user before copying that browser session into this webview. Use this for: "
    "scraping, signups under vistrel's own accounts, scheduled background tasks, navigating to a public URL the user "
    "asked you to open. Navigating auto-opens the embedded sidebar in the user's chat — no separate show/hide call.";

struct ApiRouterHooks {
  // Step 2: start the three reporters (detached) with the request counter.
  std::function<void(const ApiServer&, std::shared_ptr<std::atomic<std::uint64_t>> api_request_counter)>
      start_reporters;
  // Step 3: a new empty hot frame cache, used when the ApiServer has none.
  std::function<std::shared_ptr<HotFrameCache>()> new_hot_frame_cache;
  // Step 4: start the detached warm-up task (skipped when the timeline is disabled).
  std::function<void(std::shared_ptr<HotFrameCache>, std::shared_ptr<db::DatabaseManager>)> start_warm_up;
  // Step 5: open the video frame cache for "<data folder>/data"; an error text is logged and the
  // server starts without one.
  std::function<boost::asio::awaitable<std::expected<std::shared_ptr<FrameCache>, std::string>>(
      std::string folder, std::shared_ptr<db::DatabaseManager>)>
      open_frame_cache;
  // Step 6: the objects of other components (sync, archive, retention slots, meeting slot,
  // browser bridge and registry, owned browser, frame-path cache, vault manager's holder...),
  // set on the state before it is shared.
  std::function<void(AppState&, const ApiServer&)> prepare_state;
  // Step 8: register the two browsers.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState>)> register_browsers;
  // Steps 11 and 13: the connections router (its manager, gateway and state). Without it
  // "/connections" answers 501 under kConnectionsRouterKey.
  std::function<boost::asio::awaitable<std::expected<Router, ServerError>>(const ApiServer&, std::shared_ptr<AppState>)>
      build_connections_router;
  // Step 12: reconnect a stored WhatsApp login.
  std::function<boost::asio::awaitable<void>(const ApiServer&)> whatsapp_reconnect;
  // Step 13, MCP part: what the MCP handlers keep between requests, made from their router's
  // state (data folder, secret-store slot, file lock). Without it the MCP routes answer 503.
  std::function<std::shared_ptr<McpLiveServers>(const McpServersApiState&)> mcp_live_servers;
  // Step 15: the middleware stack, applied around every route, 405 and fallback.
  std::function<Layer(std::shared_ptr<AppState>, const ApiServer&)> middleware;

  // The documentation registries; when null, the process-wide ones. Keys missing from the
  // operations get a placeholder record unless `placeholder_operations` is off.
  const OperationRegistry* operations = nullptr;
  const ApiSchemaRegistry* schemas = nullptr;
  bool placeholder_operations = true;
  // The clock of the search cache (null: the current runtime's, else the real clock).
  std::shared_ptr<runtime::Clock> clock;
};

struct ApiRouter {
  Router router;
  std::shared_ptr<AppState> state;
};

// Fails on a handler key no table names, and on route-table or document faults (their message
// is what start-up prints after "Error: ").
boost::asio::awaitable<std::expected<ApiRouter, ServerError>> build_api_router(ApiServer server,
                                                                               const HandlerRegistry& handlers,
                                                                               ApiRouterHooks hooks = {});

// The pieces of the builder, for tests and for components that build their group themselves.
std::expected<Router, ServerError> build_mcp_servers_router(std::shared_ptr<McpServersApiState> state,
                                                            const HandlerRegistry& handlers);
// Always mounted: without a power manager every route answers 503 {"error":"power manager unavailable"}.
std::expected<Router, ServerError> build_power_router(std::shared_ptr<PowerControl> power,
                                                      const HandlerRegistry& handlers);
// Requires a pipe manager; adds the secret store to every request's extensions while the slot
// holds one.
std::expected<Router, ServerError> build_pipes_router(std::shared_ptr<pipes::PipeManager> pipes,
                                                      std::shared_ptr<SecretStoreSlot> secret_store,
                                                      const HandlerRegistry& handlers);
std::expected<void, ServerError> add_further_routes(Router& router, const HandlerRegistry& handlers);

}  // namespace vistrel::engine::server
