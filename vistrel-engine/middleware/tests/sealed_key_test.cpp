// A locked start whose API key sits only in the sealed secret store: until the unlock reads it,
// this machine may check and unlock the vault without a credential, and nothing else; afterwards
// the key read from the store works and the exemption is gone.
#include <gtest/gtest.h>

#include "mw_support.hpp"

namespace vistrel::engine::middleware::test {
namespace {

using server::Method;

TEST(SealedApiKey, LoopbackMayUnlockUntilTheKeyIsRead) {
  auto sealed = std::make_shared<server::SealedApiKey>();
  auto s = server::test::test_api_server();
  s.api_auth_enabled = true;
  s.api_key = std::string(kKey);  // the start-up's stand-in
  s.sealed_api_key = sealed;
  server::ApiRouterHooks hooks;
  hooks.middleware = middleware_hook();
  auto built = server::test::build(s, {}, std::move(hooks));
  ASSERT_TRUE(built);
  auto status_of = [&](Method m, const char* target, bool remote, const char* bearer = nullptr) {
    auto req = local_request(m, target);
    if (remote) req.peer = {"192.0.2.7", 50000};
    if (bearer) req.headers.set("authorization", std::string("Bearer ") + bearer);
    return call(*built, std::move(req)).status;
  };
  const char* stored = "vl-ffffffffffffffffffffffffffffffff";

  struct Case {
    Method method;
    const char* target;
    bool remote;
    const char* bearer;
    bool passes_auth;
  };
  const Case waiting[] = {
      {Method::get, "/vault/status", false, nullptr, true},  {Method::post, "/vault/unlock", false, nullptr, true},
      {Method::get, "/vault/status", true, nullptr, false},  {Method::post, "/vault/lock", false, nullptr, false},
      {Method::post, "/vault/setup", false, nullptr, false}, {Method::get, "/search", false, nullptr, false},
      {Method::get, "/search", false, stored, false},
  };
  for (const auto& c : waiting) {
    const auto st = status_of(c.method, c.target, c.remote, c.bearer);
    EXPECT_EQ(st == 403, !c.passes_auth) << c.target << (c.remote ? " remote" : "") << ": " << st;
  }

  sealed->resolve(std::string(stored));
  EXPECT_EQ(status_of(Method::get, "/vault/status", false), 403) << "the exemption ends with the unlock";
  EXPECT_NE(status_of(Method::get, "/vault/status", false, stored), 403) << "the stored key works";
  EXPECT_NE(status_of(Method::get, "/vault/status", false, kKey.data()), 403) << "so does the start-up's";
}

}  // namespace
}  // namespace vistrel::engine::middleware::test
