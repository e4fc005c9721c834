#include "vistrel/secrets/secret_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/db/sqlite.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/testing/matchers.hpp"

#include "test_support.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::secrets;
using namespace vistrel::secrets::test;

namespace {

vault::Bytes bytes(std::string_view s) { return vault::Bytes(s.begin(), s.end()); }

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("secret_store");
    rt_ = std::move(*runtime::Runtime::create());
    db::PoolOptions o;
    o.path = (dir_ / "db.sqlite").string();
    o.open.create = true;
    o.max_connections = 2;
    pool_ = *run(db::ConnectionPool::create(o));
    secrets::testing::reset_keychain(std::make_shared<platform::ScriptedBackend>());
  }
  void TearDown() override {
    pool_->close();
    pool_.reset();
    rt_.reset();
    fs::remove_all(dir_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return *rt_->block_on(std::move(a));
  }
  std::shared_ptr<SecretStore> open(std::optional<vault::Key32> key) {
    return *run(SecretStore::open(pool_, std::move(key)));
  }
  // Raw column access through a connection of our own.
  std::pair<vault::Bytes, vault::Bytes> raw_row(const std::string& key) {
    auto c = db::Connection::open((dir_ / "db.sqlite").string());
    auto st = c->prepare("SELECT value, nonce FROM secrets WHERE key = ?");
    st->bind_text(1, key);
    EXPECT_TRUE(*st->step());
    return {*st->get<db::Blob>(0), *st->get<db::Blob>(1)};
  }
  std::string column(const std::string& key, const char* col) {
    auto c = db::Connection::open((dir_ / "db.sqlite").string());
    auto st = c->prepare(std::string("SELECT ") + col + " FROM secrets WHERE key = ?");
    st->bind_text(1, key);
    EXPECT_TRUE(*st->step());
    return *st->get<std::string>(0);
  }

  fs::path dir_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<db::ConnectionPool> pool_;
};

}  // namespace

TEST_F(SecretStoreTest, SealedAndPlainFormsAndMixedRows) {
  const auto key = vault::Key32::random();
  auto sealed = open(key);
  auto plain = open(std::nullopt);
  ASSERT_TRUE(run(sealed->set("a", bytes("top secret"))));
  ASSERT_TRUE(run(plain->set("b", bytes("plain one"))));
  ASSERT_TRUE(run(sealed->set("empty-sealed", {})));
  ASSERT_TRUE(run(plain->set("empty-plain", {})));

  auto [va, na] = raw_row("a");
  EXPECT_EQ(na.size(), 12u);
  EXPECT_EQ(va.size(), 10u + 16u);
  auto [vb, nb] = raw_row("b");
  EXPECT_EQ(nb, vault::Bytes(12, 0));
  EXPECT_EQ(vault::as_text(vb), "cGxhaW4gb25l");
  EXPECT_EQ(raw_row("empty-sealed").first.size(), 16u);
  EXPECT_TRUE(raw_row("empty-plain").first.empty());

  EXPECT_EQ(**run(sealed->get("a")), bytes("top secret"));
  EXPECT_EQ(**run(sealed->get("b")), bytes("plain one"));  // keyed store reads plain rows
  EXPECT_TRUE((*run(sealed->get("empty-sealed")))->empty());
  EXPECT_TRUE((*run(plain->get("empty-plain")))->empty());
  EXPECT_FALSE(*run(sealed->get("missing")));
  auto no_key = run(plain->get("a"));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "secret 'a' is encrypted but no decryption key available");
  auto wrong = run(open(vault::Key32::random())->get("a"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("decryption failed: "));
}

// Without a key, a store that may not hold plain secrets still reads plain rows but refuses
// to write one; with a key it seals as usual.
TEST_F(SecretStoreTest, PlainWritesRefusedWithoutAKey) {
  ASSERT_TRUE(run(open(std::nullopt)->set("old", bytes("written plain before"))));
  auto strict = *run(SecretStore::open(pool_, StoreKey{std::nullopt, PlainSecrets::refused}));
  auto r = run(strict->set("new", bytes("must not be stored in the clear")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "failed to set secret: no store key available; refusing to store the secret unencrypted");
  EXPECT_FALSE(*run(open(std::nullopt)->get("new")));
  EXPECT_EQ(**run(strict->get("old")), bytes("written plain before"));

  auto keyed = *run(SecretStore::open(pool_, StoreKey{vault::Key32::random(), PlainSecrets::refused}));
  ASSERT_TRUE(run(keyed->set("new", bytes("sealed"))));
  EXPECT_EQ(raw_row("new").second.size(), 12u);
  EXPECT_NE(raw_row("new").second, vault::Bytes(12, 0));
}

TEST_F(SecretStoreTest, DamagedRowsAndTimestamps) {
  auto store = open(vault::Key32::random());
  {
    auto c = db::Connection::open((dir_ / "db.sqlite").string());
    ASSERT_TRUE(c->execute("INSERT INTO secrets (key, value, nonce) VALUES ('bad64', ?, ?)", db::Blob{'*', '*'},
                           db::Blob(12, 0)));
    ASSERT_TRUE(c->execute("INSERT INTO secrets (key, value, nonce) VALUES ('badnonce', ?, ?)", db::Blob(20, 1),
                           db::Blob(5, 1)));
  }
  EXPECT_EQ(run(store->get("bad64")).error().message, "failed to decode base64 secret");
  EXPECT_EQ(run(store->get("badnonce")).error().message, "invalid nonce length");

  ASSERT_TRUE(run(store->set("k", bytes("v1"))));
  const auto created = column("k", "created_at");
  const auto first_value = raw_row("k").first;
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  ASSERT_TRUE(run(store->set("k", bytes("v1"))));
  EXPECT_NE(raw_row("k").first, first_value);  // fresh nonce
  EXPECT_EQ(column("k", "created_at"), created);
  EXPECT_GE(column("k", "updated_at"), created);
  EXPECT_EQ(**run(store->get_updated_at("k")), column("k", "updated_at"));
  ASSERT_TRUE(run(store->erase("k")));
  ASSERT_TRUE(run(store->erase("k")));
  EXPECT_FALSE(*run(store->get_updated_at("k")));
}

TEST_F(SecretStoreTest, ListFollowsLikeRulesAndJson) {
  auto store = open(std::nullopt);
  for (const char* k : {"oauth:google", "OAUTH:github", "oauthx", "cred:a_b", "cred:axb", "cred:ab"}) {
    ASSERT_TRUE(run(store->set(k, bytes("x"))));
  }
  EXPECT_THAT(*run(store->list("oauth:")), ::testing::UnorderedElementsAre("oauth:google", "OAUTH:github"));
  EXPECT_THAT(*run(store->list("cred:a_b")), ::testing::UnorderedElementsAre("cred:a_b", "cred:axb"));
  ASSERT_TRUE(run(store->set_json("j", nlohmann::json{{"token", "t"}})));
  EXPECT_EQ(**run(store->get_json("j")), (nlohmann::json{{"token", "t"}}));
  EXPECT_FALSE(*run(store->get_json("nope")));
  ASSERT_TRUE(run(store->set("notjson", bytes("{"))));
  EXPECT_EQ(run(store->get_json("notjson")).error().message, "failed to deserialize JSON secret");
}

TEST_F(SecretStoreTest, LegacyImport) {
  write_text(dir_ / "google-oauth.json", R"({"access":"a"})");
  write_text(dir_ / "-oauth.json", "empty provider");
  write_text(dir_ / "connections.json", R"({"slack": {"token": "s"}, "n": 1})");
  auto store = open(vault::Key32::random());
  auto first = run(migrate_legacy_secrets(dir_, store));
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->migrated.size(), 4u);
  EXPECT_TRUE(first->errors.empty());
  EXPECT_EQ(**run(store->get("oauth:")), bytes("empty provider"));
  EXPECT_EQ(**run(store->get("cred:slack")), bytes(R"({"token":"s"})"));
  EXPECT_EQ(mode_of(dir_ / "google-oauth.json"), 0600u);

  auto again = run(migrate_legacy_secrets(dir_, store));
  EXPECT_TRUE(again->migrated.empty());
  EXPECT_EQ(again->skipped.size(), 4u);

  // A file touched after the stored time is imported again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  times[1].tv_sec = std::time(nullptr) + 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "google-oauth.json").c_str(), times, 0), 0);
  auto touched = run(migrate_legacy_secrets(dir_, store));
  EXPECT_THAT(touched->migrated, ::testing::ElementsAre("google-oauth.json -> oauth:google"));

  // After a key change every unreadable value is imported again.
  auto rekeyed = open(vault::Key32::random());
  LogCapture logs;
  auto after = run(migrate_legacy_secrets(dir_, rekeyed));
  EXPECT_EQ(after->migrated.size(), 4u);
  EXPECT_TRUE(logs->has(log::Level::info,
                        "re-migrating google-oauth.json (old encrypted value unreadable, likely key change)"));
  EXPECT_EQ(**run(rekeyed->get("cred:n")), bytes("1"));
}
