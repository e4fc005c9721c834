#pragma once
// Shared by the middleware suites: requests with a Host header, a bare state, stack helpers.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::middleware::test {

// An in-process request as a local client sends it (Host names this machine).
inline Request local_request(server::Method m, std::string_view target) {
  auto r = Request::make(m, target);
  r.headers.set("host", "localhost:3030");
  return r;
}

inline std::shared_ptr<AppState> bare_state() {
  auto s = std::make_shared<AppState>();
  s->api_request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  s->pipe_query_permits = std::make_shared<runtime::Semaphore>(3);
  s->pipe_permission_registry = std::make_shared<PipeTokenRegistry>();
  s->vault = std::make_shared<vault::VaultStateHolder>();
  return s;
}

// 200 "ok" with a JSON body.
inline Handler ok_handler() {
  return [](Request) -> boost::asio::awaitable<Response> { co_return Response::json(200, R"({"ok":true})"); };
}

}  // namespace vistrel::engine::middleware::test

#include "vistrel/engine/server/testing/test_support.hpp"

namespace vistrel::engine::middleware::test {

inline constexpr std::string_view kKey = "vl-0123456789abcdef0123456789abcdef";

// The engine's router with the stack on; auth on or off, key kKey.
inline server::ApiRouter layered_router(bool auth, TimestampLocalizer localize = {}) {
  auto s = server::test::test_api_server();
  s.api_auth_enabled = auth;
  s.api_key = std::string(kKey);
  s.pipe_permission_registry = std::make_shared<PipeTokenRegistry>();
  server::ApiRouterHooks hooks;
  hooks.middleware = middleware_hook(std::move(localize));
  auto built = server::test::build(s, {}, std::move(hooks));
  if (!built) std::abort();
  return std::move(*built);
}

inline Response call(const server::ApiRouter& r, Request req) { return server::test::call(r.router, std::move(req)); }

inline std::string refusal_body() { return "{\"error\":\"" + std::string(kUnauthorizedMessage) + "\"}"; }

}  // namespace vistrel::engine::middleware::test
