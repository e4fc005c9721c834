// What the order of the stack implies, as one table over the engine's router.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mw_support.hpp"

namespace vistrel::engine::middleware::test {
namespace {

using server::Method;

// Marks every object reply it rewrites, so a test sees whether a body passed the layer.
void mark(nlohmann::ordered_json& doc) {
  if (doc.is_object()) doc["_tz"] = true;
}

enum class Key { none, key, pipe };
enum class State { plain, vault_locked, permits_taken };

TEST(LayerOrder, Table) {
  struct Case {
    const char* name;
    Method method;
    const char* target;
    Key key;
    State setup;
    int status;
    bool counted;
    bool converted;  // the body passed the timezone layer
  } cases[] = {
      {"preflight", Method::options, "/search", Key::none, State::vault_locked, 200, false, false},
      {"auth refusal", Method::get, "/search", Key::none, State::plain, 403, false, false},
      {"unknown path without key", Method::get, "/no/such", Key::none, State::plain, 403, false, false},
      {"wrong method without key", Method::delete_, "/search", Key::none, State::plain, 403, false, false},
      {"exempt path without key", Method::get, "/health", Key::none, State::plain, 501, true, true},
      {"with key", Method::get, "/search", Key::key, State::plain, 501, true, true},
      {"unknown path with key", Method::get, "/no/such", Key::key, State::plain, 404, true, false},
      {"vault locked with key", Method::get, "/search", Key::key, State::vault_locked, 423, true, true},
      {"vault locked health", Method::get, "/health", Key::none, State::vault_locked, 501, true, true},
      {"pipe endpoint refused", Method::post, "/search", Key::pipe, State::plain, 403, true, false},
      {"pipe limiter full", Method::get, "/search", Key::pipe, State::permits_taken, 503, true, true},
      {"pipe granted", Method::get, "/search", Key::pipe, State::plain, 501, true, true},
  };
  for (const auto& c : cases) {
    auto r = layered_router(true, mark);
    server::test::run(r.state->pipe_permission_registry->register_token("vl_pipe_order", [] {
      pipes::PipePermissions p;
      p.pipe_name = "order";
      p.use_default_allowlist = true;
      return p;
    }()));
    if (c.setup == State::vault_locked) r.state->vault->set(vault::VaultLocked{});
    std::optional<runtime::SemaphorePermit> held;
    if (c.setup == State::permits_taken) held.emplace(*r.state->pipe_query_permits->try_acquire(3));
    auto req = local_request(c.method, c.target);
    if (c.key == Key::key) req.headers.set("authorization", "Bearer " + std::string(kKey));
    if (c.key == Key::pipe) req.headers.set("authorization", "Bearer vl_pipe_order");
    auto resp = call(r, std::move(req));
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(r.state->api_request_counter->load(), c.counted ? 1u : 0u) << c.name;
    EXPECT_EQ(resp.bytes().find("\"_tz\":true") != std::string::npos, c.converted) << c.name << ": " << resp.bytes();
    EXPECT_EQ(resp.headers.get_all("vary").size(), 1u) << c.name;
  }
}

TEST(LayerOrder, HostAndOriginGuardFrontTheStack) {
  auto r = layered_router(true, mark);
  struct Case {
    const char* host;
    const char* origin;
    int status;
  } cases[] = {
      {"localhost:3030", nullptr, 501},
      {"LocalHost", nullptr, 501},
      {"127.0.0.1:3030", nullptr, 501},
      {"127.8.9.10", nullptr, 501},
      {"[::1]:3030", nullptr, 501},
      {"evil.example:3030", nullptr, 403},
      {"localhost.evil.example", nullptr, 403},
      {"127.0.0.1.evil", nullptr, 403},
      {"128.0.0.1", nullptr, 403},
      {"localhost:", nullptr, 403},
      {"[::2]", nullptr, 403},
      {"localhost:3030", "https://evil.example", 403},
      {"localhost:3030", "null", 403},
      {"localhost:3030", "http://localhost:3000", 501},
      {"localhost:3030", "chrome-extension://abc", 403},  // only on the extension's own routes
  };
  for (const auto& c : cases) {
    auto req = local_request(Method::get, "/search");
    req.headers.set("host", c.host);
    if (c.origin) req.headers.set("origin", c.origin);
    req.headers.set("authorization", "Bearer " + std::string(kKey));
    auto resp = call(r, std::move(req));
    EXPECT_EQ(resp.status, c.status) << c.host << " " << (c.origin ? c.origin : "");
    if (c.status == 403) {
      EXPECT_EQ(resp.bytes(), c.origin ? R"({"error":"forbidden: cross-origin request refused"})"
                                       : R"({"error":"forbidden: Host header does not name this machine"})");
    }
  }
  EXPECT_EQ(r.state->api_request_counter->load(), 6u);  // the six 501s
  // HTTP/1.1 without Host is malformed; HTTP/1.0 may omit it.
  auto no_host = Request::make(Method::get, "/health");
  EXPECT_EQ(call(r, std::move(no_host)).status, 400);
  auto old = Request::make(Method::get, "/health");
  old.version = 10;
  EXPECT_EQ(call(r, std::move(old)).status, 501);
  // The extension's origin from this machine on its own route.
  auto ext = local_request(Method::get, "/browser/ws");
  ext.headers.set("origin", "chrome-extension://abc");
  EXPECT_NE(call(r, std::move(ext)).bytes(), R"({"error":"forbidden: cross-origin request refused"})");
}

TEST(LayerOrder, LanModeAcceptsTheMachineNames) {
  HostGuardSettings lan{{"studio", "studio.local", "192.0.2.10"}};
  auto h = host_origin_guard(lan)(ok_handler());
  for (const char* host : {"studio", "STUDIO.local:3030", "192.0.2.10:3030", "localhost"}) {
    auto req = local_request(Method::get, "/search");
    req.headers.set("host", host);
    EXPECT_EQ(server::test::run(h(std::move(req))).status, 200) << host;
  }
  auto req = local_request(Method::get, "/search");
  req.headers.set("host", "other.local");
  EXPECT_EQ(server::test::run(h(std::move(req))).status, 403);
}

}  // namespace
}  // namespace vistrel::engine::middleware::test
