#include "vistrel/engine/server/api_router.hpp"

#include <fmt/format.h>

#include "vistrel/core/openapi/schema.hpp"
#include "vistrel/engine/server/openapi.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::server {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::server";

Handler bind(const HandlerRegistry& handlers, std::string_view key) {
  if (const auto* h = handlers.find(key)) return *h;
  return not_implemented_handler(std::string(key));
}

template <class Rows>
std::expected<Router, ServerError> router_from(const Rows& rows, const HandlerRegistry& handlers) {
  Router r;
  for (const auto& row : rows) {
    MethodRouter m(row.method, std::string(row.key), bind(handlers, row.key), row.body_limit);
    VISTREL_TRY_VOID(r.route(row.path, std::move(m)));
  }
  return r;
}

std::expected<void, ServerError> check_keys(const HandlerRegistry& handlers) {
  for (const auto& key : handlers.keys())
    if (!is_route_table_key(key))
      return std::unexpected(
          ServerError::make(ServerErrorKind::unknown_handler, key,
                            fmt::format("Handler registered under `{}`, which no route table names", key)));
  return {};
}

Layer power_unavailable_layer() {
  return [](Handler) -> Handler {
    return [](Request) -> boost::asio::awaitable<Response> {
      co_return Response::json_error(503, "power manager unavailable");
    };
  };
}

}  // namespace

// ---- HandlerRegistry ----
void HandlerRegistry::add(std::string key, Handler handler) { handlers_[std::move(key)] = std::move(handler); }

const Handler* HandlerRegistry::find(std::string_view key) const {
  auto it = handlers_.find(key);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> HandlerRegistry::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : handlers_) out.push_back(k);
  return out;
}

// ---- groups ----
std::expected<Router, ServerError> build_mcp_servers_router(std::shared_ptr<McpServersApiState> state,
                                                            const HandlerRegistry& handlers) {
  auto r = router_from(kMcpServerRoutes, handlers);
  if (!r) return r;
  r->with_state(std::move(state), "McpServersApiState");
  return r;
}

std::expected<Router, ServerError> build_power_router(std::shared_ptr<PowerControl> power,
                                                      const HandlerRegistry& handlers) {
  auto r = router_from(kPowerRoutes, handlers);
  if (!r) return r;
  if (!power) r->layer(power_unavailable_layer());
  r->with_state(std::move(power), "PowerManager");
  return r;
}

std::expected<Router, ServerError> build_pipes_router(std::shared_ptr<pipes::PipeManager> pipes,
                                                      std::shared_ptr<SecretStoreSlot> secret_store,
                                                      const HandlerRegistry& handlers) {
  auto r = router_from(kPipesRoutes, handlers);
  if (!r) return r;
  r->with_state(std::move(pipes), "PipeManager");
  if (secret_store) {
    // Taken per request: an unlock may fill the slot while the server runs.
    r->layer([slot = std::move(secret_store)](Handler next) -> Handler {
      return [slot, next = std::move(next)](Request req) -> boost::asio::awaitable<Response> {
        if (auto store = slot->load()) req.extensions.insert(std::move(store));
        co_return co_await next(std::move(req));
      };
    });
  }
  return r;
}

std::expected<void, ServerError> add_further_routes(Router& router, const HandlerRegistry& handlers) {
  for (const auto& row : kFurtherRoutes) {
    MethodRouter m(row.method, std::string(row.key), bind(handlers, row.key), row.body_limit);
    if (auto ok = router.route(row.path, std::move(m)); !ok) return ok;
  }
  return {};
}

// ---- the builder ----
boost::asio::awaitable<std::expected<ApiRouter, ServerError>> build_api_router(ApiServer server,
                                                                               const HandlerRegistry& handlers,
                                                                               ApiRouterHooks hooks) {
  VISTREL_CO_TRY_VOID(check_keys(handlers));
  std::shared_ptr<runtime::Clock> clock = hooks.clock;
  if (!clock) {
    auto rt = runtime::Handle::current();
    clock = rt ? rt->shared_clock() : runtime::real_clock();
  }

  // 1. The request counter.
  auto api_request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // 2. Reporters.
  if (hooks.start_reporters) hooks.start_reporters(server, api_request_counter);
  // 3. Hot frame cache.
  std::shared_ptr<HotFrameCache> hot_frame_cache = server.hot_frame_cache;
  if (!hot_frame_cache && hooks.new_hot_frame_cache) hot_frame_cache = hooks.new_hot_frame_cache();
  // 4. Warm-up.
  if (server.timeline_disabled) {
    log::info(kTarget, "timeline disabled: skipping hot frame cache warm_from_db");
  } else if (hooks.start_warm_up) {
    hooks.start_warm_up(hot_frame_cache, server.db);
  }
  // 5. Start time and the video frame cache.
  auto started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->system_now());
  std::shared_ptr<FrameCache> frame_cache;
  if (hooks.open_frame_cache) {
    auto fc = co_await hooks.open_frame_cache(server.data_dir + "/data", server.db);
    if (fc)
      frame_cache = std::move(*fc);
    else
      log::error(kTarget, "Failed to create frame cache, starting without it: {}", fc.error());
  }
  // 6 and 7. The API's own objects, then the state.
  auto state = make_app_state(server, clock, api_request_counter, hot_frame_cache, frame_cache);
  state->started_at = started_at;
  if (hooks.prepare_state) hooks.prepare_state(*state, server);
  // 8. Browsers.
  if (hooks.register_browsers) co_await hooks.register_browsers(state);

  // 9 and 10. The document, the documented routes, the document routes, the further routes and
  // the pipes router.
  OperationRegistry operations = hooks.operations ? *hooks.operations : OperationRegistry::global();
  if (hooks.placeholder_operations)
    for (const auto& row : kDocumentedRoutes)
      if (!operations.contains(row.key)) {
        std::string key(row.key), doc_path = to_document_path(row.path);
        operations.add(key, [key, doc_path] { return placeholder_operation(key, doc_path); });
      }
  std::optional<DocumentedRouter> built;
  try {
    built.emplace(new_documented_router(hooks.schemas ? *hooks.schemas : ApiSchemaRegistry::global(), operations));
  } catch (const core::openapi::SchemaBuildError& e) {
    co_return std::unexpected(ServerError::make(ServerErrorKind::openapi, "components", e.what()));
  }
  DocumentedRouter documented = std::move(*built);
  for (const auto& row : kDocumentedRoutes)
    VISTREL_CO_TRY_VOID(register_documented_route(documented, row.method, row.path, std::string(row.key),
                                                  bind(handlers, row.key), row.body_limit));
  VISTREL_CO_TRY(auto frozen, freeze_documented_router(std::move(documented)));
  Router main;
  VISTREL_CO_TRY_VOID(main.merge(std::move(frozen)));
  VISTREL_CO_TRY_VOID(add_further_routes(main, handlers));
  if (server.pipe_manager) {
    VISTREL_CO_TRY(auto pipes, build_pipes_router(server.pipe_manager, state->secret_store, handlers));
    VISTREL_CO_TRY_VOID(main.nest("/pipes", std::move(pipes)));
  }

  // 11 and 12 happen inside the hooks (the connection manager with the connections router,
  // then the WhatsApp reconnection), in this order.
  std::optional<Router> connections;
  if (hooks.build_connections_router) {
    VISTREL_CO_TRY(auto r, co_await hooks.build_connections_router(server, state));
    connections = std::move(r);
  }
  if (hooks.whatsapp_reconnect) co_await hooks.whatsapp_reconnect(server);

  // 13. The nested groups, the streams and the browser routes.
  if (!connections) {
    connections.emplace();
    connections->fallback(std::string(kConnectionsRouterKey),
                          not_implemented_handler(std::string(kConnectionsRouterKey)));
  }
  VISTREL_CO_TRY_VOID(main.nest("/connections", std::move(*connections)));
  auto mcp_state = std::make_shared<McpServersApiState>();
  mcp_state->data_dir = server.data_dir;
  mcp_state->secret_store = state->secret_store;
  if (hooks.mcp_live_servers) mcp_state->live_servers = hooks.mcp_live_servers(*mcp_state);
  VISTREL_CO_TRY(auto mcp, build_mcp_servers_router(std::move(mcp_state), handlers));
  VISTREL_CO_TRY_VOID(main.nest("/mcp-servers", std::move(mcp)));
  VISTREL_CO_TRY(auto power, build_power_router(server.power_manager, handlers));
  VISTREL_CO_TRY_VOID(main.nest("/power", std::move(power)));
  for (const auto& row : kMainRouterRoutes) {
    MethodRouter m(row.method, std::string(row.key), bind(handlers, row.key), row.body_limit);
    VISTREL_CO_TRY_VOID(main.route(row.path, std::move(m)));
  }

  // 14. The state of every route from here on.
  main.with_state(state, "AppState");
  // 15. The middleware stack around every route, 405 and fallback.
  if (hooks.middleware) main.layer(hooks.middleware(state, server));
  log::debug(kTarget, "router ready: {} routes", main.route_count());
  // 16.
  co_return ApiRouter{std::move(main), std::move(state)};
}

}  // namespace vistrel::engine::server
