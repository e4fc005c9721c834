// The vault manager: state detection, refusals by state, vault.meta, passwords and the
// serialising of set-up, lock and unlock.
#include "vistrel/vault/manager.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/testing/vault_fixture.hpp"

namespace vistrel::vault {
namespace {

using namespace std::chrono_literals;
using namespace vistrel::vault::testing;
using vistrel::testing::TempDir;

std::string state_name(const VaultState& s) { return std::string(vault_state_name(s)); }

template <class R>
std::string error_text(const R& r) {
  return r ? std::string("ok") : r.error().to_string();
}

VaultMeta sample_meta() {
  VaultMeta m;
  for (std::size_t i = 0; i < m.salt.size(); ++i) m.salt[i] = static_cast<std::uint8_t>(i);
  m.encrypted_master_key = {255, 0, 7};
  return m;
}

TEST(VaultMeta, PrettyFormAndTheFormsTheReaderTakes) {
  const std::string text = serialize_vault_meta(sample_meta());
  std::string want = "{\n  \"salt\": [\n";
  for (int i = 0; i < 32; ++i) want += fmt::format("    {}{}\n", i, i < 31 ? "," : "");
  want += "  ],\n  \"encrypted_master_key\": [\n    255,\n    0,\n    7\n  ]\n}";
  EXPECT_EQ(text, want);

  std::string salt = "[0";
  for (int i = 1; i < 32; ++i) salt += fmt::format(",{}", i);
  salt += "]";
  std::string salt31 = "[0";
  for (int i = 1; i < 31; ++i) salt31 += fmt::format(",{}", i);
  salt31 += "]";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted as sample_meta()
  };
  const Case cases[] = {
      {text, ""},
      {fmt::format(R"({{"encrypted_master_key":[255,0,7],"other":1,"salt":{}}})", salt), ""},
      {fmt::format(R"([{},[255,0,7]])", salt), ""},
      {fmt::format(R"({{"salt":{},"salt":{},"encrypted_master_key":[]}})", salt, salt), "duplicate"},
      {fmt::format(R"({{"salt":{},"encrypted_master_key":[1]}})", salt31), "invalid length 31"},
      {fmt::format(R"({{"salt":{}}})", salt), "missing field `encrypted_master_key`"},
      {fmt::format(R"({{"salt":{},"encrypted_master_key":[256]}})", salt), "expected u8"},
      {"not json", "expected"},
  };
  for (const auto& c : cases) {
    auto m = parse_vault_meta(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.text << ": " << m.error();
      EXPECT_EQ(m->salt, sample_meta().salt);
      EXPECT_EQ(m->encrypted_master_key, sample_meta().encrypted_master_key);
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().find(c.error), std::string::npos) << c.text << ": " << m.error();
    }
  }
}

class VaultManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<VaultManager> make() { return VaultManager::create(dir.path(), cheap_options(clock)); }
  // A set-up vault whose data are still plain.
  std::shared_ptr<VaultManager> set_up() {
    auto m = make();
    auto r = rt.run(m->setup("pw"));
    EXPECT_TRUE(r) << error_text(r);
    return m;
  }
  void lock_and_wait(VaultManager& m, const std::string& pw = "pw") {
    auto r = rt.run(m.lock(pw));
    ASSERT_TRUE(r) << error_text(r);
    rt.run(m.wait_idle());
  }

  TempDir dir;
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  Rt rt;
};

TEST_F(VaultManagerTest, StateDetection) {
  // A real vault.meta and an encrypted db to build the folders from.
  {
    auto m = set_up();
    write_text(dir.path() / "db.sqlite", "SQLite format 3 plain");
    lock_and_wait(*m);
  }
  const std::string meta = read_text(dir.path() / "vault.meta");
  const std::string encrypted_db = read_text(dir.path() / "db.sqlite");
  ASSERT_TRUE(encrypted_db.starts_with(kVaultMagic));

  struct Case {
    const char* name;
    bool meta, marker;
    std::optional<std::string> db;
    const char* state;
  };
  const Case cases[] = {
      {"empty folder", false, false, std::nullopt, "none"},
      {"marker without meta", false, true, encrypted_db, "none"},
      {"meta only", true, false, std::nullopt, "unlocked"},
      {"meta and plain db", true, false, std::string("SQLite format 3"), "unlocked"},
      {"meta and a db shorter than the magic", true, false, std::string("VLV"), "unlocked"},
      {"meta and encrypted db, no marker", true, false, encrypted_db, "locked"},
      {"marker and plain db", true, true, std::string("SQLite format 3"), "locked"},
      {"marker, no db", true, true, std::nullopt, "locked"},
  };
  for (const auto& c : cases) {
    TempDir d;
    if (c.meta) write_text(d.path() / "vault.meta", meta);
    if (c.marker) write_text(d.path() / ".vault_locked", "locked");
    if (c.db) write_text(d.path() / "db.sqlite", *c.db);
    auto m = VaultManager::create(d.path(), cheap_options());
    EXPECT_EQ(state_name(m->status()), c.state) << c.name;
    EXPECT_EQ(m->is_set_up(), c.meta) << c.name;
  }
}

TEST_F(VaultManagerTest, RefusalsByOperationAndState) {
  struct Row {
    const char* state;
    const char* setup;
    const char* lock;
    const char* unlock;
  };
  const Row rows[] = {
      {"none", "ok", "vault is not set up \u2014 run setup first", "vault is not set up \u2014 run setup first"},
      {"locked", "vault already set up", "vault is already locked", "ok"},
      {"unlocked", "vault already set up", "ok", "vault is already unlocked"},
      {"migrating", "vault already set up", "migration in progress", "migration in progress"},
  };
  for (const auto& row : rows) {
    for (const char* op : {"setup", "lock", "unlock"}) {
      TempDir d;
      auto m = VaultManager::create(d.path(), cheap_options());
      const std::string state = row.state;
      if (state != "none") {
        ASSERT_TRUE(rt.run(m->setup("pw")));
      }
      if (state == "locked") {
        ASSERT_TRUE(rt.run(m->lock("pw")));
        rt.run(m->wait_idle());
      }
      // Holds the lock migration in its quiesce, so the state reads migrating.
      auto gate = std::make_shared<runtime::Notify>();
      if (state == "migrating") {
        m->add_participant(make_participant(
            "blocker",
            [gate]() -> boost::asio::awaitable<std::expected<void, std::string>> {
              co_await gate->notified();
              co_return std::expected<void, std::string>{};
            },
            nullptr));
        ASSERT_TRUE(rt.run(m->lock("pw")));
      }
      ASSERT_EQ(state_name(m->status()), state);
      const std::string meta_before = read_text(d.path() / "vault.meta");

      std::string got, want;
      if (std::string(op) == "setup") {
        got = error_text(rt.run(m->setup("pw2")));
        want = row.setup;
      } else if (std::string(op) == "lock") {
        got = error_text(rt.run(m->lock("pw")));
        want = row.lock;
      } else {
        got = error_text(rt.run(m->unlock("pw")));
        want = row.unlock;
      }
      EXPECT_EQ(got, want) << op << " while " << state;
      if (want != "ok") {
        EXPECT_EQ(state_name(m->status()), state) << op << " while " << state << ": nothing changed";
        EXPECT_EQ(read_text(d.path() / "vault.meta"), meta_before) << op << " while " << state;
      }
      gate->notify_one();
      rt.run(m->wait_idle());
    }
  }
}

TEST_F(VaultManagerTest, PasswordsCorruptMetaAndEmptySetUp) {
  auto m = make();
  EXPECT_EQ(error_text(rt.run(m->setup(""))), "password must not be empty");
  EXPECT_FALSE(m->is_set_up());
  ASSERT_TRUE(rt.run(m->setup("right")));

  // Wrong with the key held (just set up) and without (a fresh manager).
  EXPECT_EQ(error_text(rt.run(m->lock("wrong"))), "wrong password");
  EXPECT_EQ(state_name(m->status()), "unlocked");
  auto fresh = make();
  EXPECT_EQ(error_text(rt.run(fresh->lock("wrong"))), "wrong password");
  EXPECT_EQ(state_name(fresh->status()), "unlocked");
  lock_and_wait(*fresh, "right");
  ASSERT_EQ(state_name(fresh->status()), "locked");
  EXPECT_EQ(error_text(rt.run(fresh->unlock("wrong"))), "wrong password");
  EXPECT_EQ(state_name(fresh->status()), "locked");

  const std::string good = read_text(dir.path() / "vault.meta");
  std::string salt31 = "[0";
  for (int i = 1; i < 31; ++i) salt31 += ",1";
  salt31 += "]";
  for (const std::string& bad :
       {fmt::format(R"({{"salt":{},"encrypted_master_key":[]}})", salt31), std::string("not json")}) {
    write_text(dir.path() / "vault.meta", bad);
    auto u = rt.run(fresh->unlock("right"));
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().to_string().starts_with("corrupt vault.meta: ")) << u.error().to_string();
  }
  write_text(dir.path() / "vault.meta", good);
  EXPECT_TRUE(rt.run(fresh->unlock("right")));
  rt.run(fresh->wait_idle());
  EXPECT_EQ(state_name(fresh->status()), "unlocked");
}

TEST_F(VaultManagerTest, WrongPasswordsBackOffAndASuccessResets) {
  auto m = set_up();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(error_text(rt.run(m->lock("no"))), "wrong password") << i;
  // The sixth is refused without a derivation, however right it is.
  EXPECT_EQ(error_text(rt.run(m->lock("pw"))), "too many wrong passwords; try again in 1 s");
  ASSERT_EQ(m->password_retry_after(), 1s);
  clock->advance(1s);
  EXPECT_EQ(m->password_retry_after(), std::nullopt);
  EXPECT_EQ(error_text(rt.run(m->lock("no"))), "wrong password");
  EXPECT_EQ(m->password_retry_after(), 2s);
  clock->advance(2s);
  EXPECT_EQ(error_text(rt.run(m->lock("no"))), "wrong password");
  EXPECT_EQ(m->password_retry_after(), 4s);
  clock->advance(4s);
  lock_and_wait(*m);  // right: accepted and the count starts again
  EXPECT_EQ(m->password_retry_after(), std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(error_text(rt.run(m->unlock("no"))), "wrong password");
  EXPECT_EQ(m->password_retry_after(), 1s);
}

TEST_F(VaultManagerTest, OfTwoSimultaneousLocksOneIsAccepted) {
  auto m = set_up();
  write_text(dir.path() / "db.sqlite", "plain");
  using R = std::expected<runtime::watch::Receiver<MigrationProgress>, VaultError>;
  auto a = runtime::spawn(rt.rt().handle(), "a", m->lock("pw"));
  auto b = runtime::spawn(rt.rt().handle(), "b", m->lock("pw"));
  R ra = *rt.run(a.join());
  R rb = *rt.run(b.join());
  EXPECT_NE(ra.has_value(), rb.has_value());
  EXPECT_EQ(ra ? error_text(rb) : error_text(ra), "migration in progress");
  rt.run(m->wait_idle());
  EXPECT_EQ(state_name(m->status()), "locked");
}

TEST(VaultManagerRealKdf, SetUpLockAndUnlockWithTheStoredCost) {
  TempDir dir;
  Rt rt;
  write_text(dir.path() / "db.sqlite", "SQLite format 3 payload");
  auto m = VaultManager::create(dir.path());
  ASSERT_TRUE(rt.run(m->setup("correct horse")));
  ASSERT_TRUE(rt.run(m->lock("correct horse")));
  rt.run(m->wait_idle());
  EXPECT_TRUE(has_magic(dir.path() / "db.sqlite"));
  auto again = VaultManager::create(dir.path());
  EXPECT_EQ(state_name(again->status()), "locked");
  ASSERT_TRUE(rt.run(again->unlock("correct horse")));
  rt.run(again->wait_idle());
  EXPECT_EQ(read_text(dir.path() / "db.sqlite"), "SQLite format 3 payload");
  EXPECT_EQ(again->last_error(), std::nullopt);
}

}  // namespace
}  // namespace vistrel::vault
