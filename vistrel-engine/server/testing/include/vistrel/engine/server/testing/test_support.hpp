#pragma once
// Shared by the http_* suites: one runtime per test program and the full API router.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/openapi.hpp"
#include "vistrel/engine/server/testing.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace vistrel::engine::server::test {

inline runtime::Runtime& test_runtime() {
  static std::unique_ptr<runtime::Runtime> rt = [] {
    auto r = runtime::Runtime::create(runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    if (!r) std::abort();
    return std::move(*r);
  }();
  return *rt;
}

template <class T>
T run(boost::asio::awaitable<T> aw) {
  auto r = test_runtime().block_on(std::move(aw));
  if (!r) {
    ADD_FAILURE() << "task failed: " << r.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Managers {
  bool pipes = true;
  bool power = true;
  bool secret_store = false;
};

inline ApiServer test_api_server(Managers m = {}) {
  ApiServer s;
  s.data_dir = "/nonexistent/vistrel-test";
  s.video_quality = "balanced";
  if (m.pipes) s.pipe_manager = testing::stand_in<pipes::PipeManager>();
  if (m.power) s.power_manager = testing::stand_in<PowerControl>();
  if (m.secret_store) s.secret_store = testing::stand_in<secrets::SecretStore>();
  return s;
}

inline std::expected<ApiRouter, ServerError> build(const ApiServer& server, const HandlerRegistry& handlers = {},
                                                   ApiRouterHooks hooks = {}) {
  return run(build_api_router(server, handlers, std::move(hooks)));
}

inline Response call(const Router& router, Request req) { return run(router.handle(std::move(req))); }
inline Response call(const Router& router, Method m, std::string_view target, std::string body = {}) {
  return call(router, Request::make(m, target, std::move(body)));
}

// The "handler" member of a 501 body, or "" when the response is something else.
inline std::string key_of(const Response& r) {
  if (r.status != 501) return {};
  auto v = core::parse_json(r.bytes());
  if (!v || !v->contains("handler")) return {};
  return (*v)["handler"].get<std::string>();
}

}  // namespace vistrel::engine::server::test
