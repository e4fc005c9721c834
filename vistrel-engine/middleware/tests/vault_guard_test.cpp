// The vault-locked guard.
#include <gtest/gtest.h>

#include "mw_support.hpp"

namespace vistrel::engine::middleware::test {
namespace {

using server::Method;

TEST(VaultGuard, LockedRefusesAllButVaultRoutesAndHealth) {
  auto s = bare_state();
  s->vault->set(vault::VaultLocked{});
  auto h = vault_locked_guard(s)(ok_handler());
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/vault/status", 200}, {"/vault/unlock", 200},
      {"/vault/setup", 200},  {"/vault/lock", 200},
      {"/health", 200},       {"/health?verbose=1", 200},
      {"/vault", 423},        {"/health/", 423},
      {"/healthz", 423},      {"/ws/health", 423},
      {"/search", 423},       {"/Vault/status", 423},
      {"/HEALTH", 423},       {"/", 423},
  };
  for (const auto& c : cases) {
    auto r = server::test::run(h(local_request(Method::get, c.target)));
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 423) {
      EXPECT_EQ(r.bytes(), R"({"error":"vault is locked"})") << c.target;
      EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    }
  }
}

TEST(VaultGuard, MigratingRefusesWithItsOwnTextAndTheSameExemptions) {
  auto s = bare_state();
  s->vault->set(vault::VaultMigrating{0.4f});
  auto h = vault_locked_guard(s)(ok_handler());
  for (const char* target : {"/vault/status", "/vault/unlock", "/health", "/health?x=1"}) {
    EXPECT_EQ(server::test::run(h(local_request(Method::get, target))).status, 200) << target;
  }
  for (const char* target : {"/search", "/vault", "/health/", "/"}) {
    auto r = server::test::run(h(local_request(Method::get, target)));
    EXPECT_EQ(r.status, 423) << target;
    EXPECT_EQ(r.bytes(), R"({"error":"vault migration in progress"})") << target;
  }
}

TEST(VaultGuard, OtherStatesPass) {
  auto s = bare_state();
  auto h = vault_locked_guard(s)(ok_handler());
  for (vault::VaultState st : {vault::VaultState{vault::VaultNone{}}, vault::VaultState{vault::VaultUnlocked{}}}) {
    s->vault->set(st);
    EXPECT_EQ(server::test::run(h(local_request(Method::get, "/search"))).status, 200) << vault::vault_state_name(st);
  }
  // A lock takes effect at the next request.
  s->vault->set(vault::VaultLocked{});
  EXPECT_EQ(server::test::run(h(local_request(Method::get, "/search"))).status, 423);
}

}  // namespace
}  // namespace vistrel::engine::middleware::test
