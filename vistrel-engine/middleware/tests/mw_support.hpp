#pragma once
// Shared by the middleware suites: requests with a Host header, a bare state, stack helpers.
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/server/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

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
