#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/secret_store.hpp"

#include "record_support.hpp"

namespace vistrel::engine::record {
namespace {

namespace fs = std::filesystem;

core::EnvReader env_with(std::map<std::string, std::string, std::less<>> values) {
  return core::map_env_reader(std::move(values));
}

void write_legacy(const fs::path& home, std::string_view text) {
  fs::create_directories(home / ".vistrel");
  std::ofstream(home / ".vistrel" / "auth.json") << text;
}

const std::regex kGenerated("^vl-[0-9a-f]{32}$");

TEST(RecordAssembly, KeySourcesInOrder) {
  test::TempDir home;
  auto env = env_with({{"HOME", home.path().string()}});

  auto from_settings = resolve_local_api_key("sk", std::string("stored"), env);
  EXPECT_EQ(from_settings.key, "sk");
  EXPECT_EQ(from_settings.source, "settings");

  auto from_store = resolve_local_api_key("", std::string("stored"), env);
  EXPECT_EQ(from_store.key, "stored");
  EXPECT_EQ(from_store.source, "secret store");

  write_legacy(home.path(), R"({"token":"legacy-token"})");
  auto from_legacy = resolve_local_api_key("", std::nullopt, env);
  EXPECT_EQ(from_legacy.key, "legacy-token");
  EXPECT_EQ(from_legacy.source, "legacy auth.json");
}

TEST(RecordAssembly, UnusableLegacyFilesGiveAGeneratedKey) {
  test::TempDir home;
  auto env = env_with({{"HOME", home.path().string()}});
  for (std::string_view text : {R"({"token":""})", R"({"token":42})", R"(["token"])", "not json", ""}) {
    write_legacy(home.path(), text);
    auto got = resolve_local_api_key("", std::nullopt, env);
    EXPECT_EQ(got.source, "auto-generated") << text;
    EXPECT_TRUE(std::regex_match(got.key, kGenerated)) << got.key;
  }
  EXPECT_NE(generate_api_key(), generate_api_key());
}

TEST(RecordAssembly, LanForcesAuthWithAWarning) {
  struct Case {
    bool api_auth, lan, expect, warned;
  };
  for (auto c : {Case{false, true, true, true}, Case{false, false, false, false}, Case{true, true, true, false},
                 Case{true, false, true, false}}) {
    cli::RecordArgs args;
    args.api_auth = c.api_auth;
    args.listen_on_lan = c.lan;
    BufferedLog log;
    EXPECT_EQ(api_auth_switch(args, log), c.expect);
    EXPECT_EQ(log.events().size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(log.events()[0].level, log::Level::warn);
      EXPECT_TRUE(log.events()[0].message.starts_with("--listen-on-lan was set but --api-auth=false"));
    }
  }
}

TEST(RecordAssembly, BufferedWarningsReachTheLaterSink) {
  auto buffered = std::make_shared<BufferedLog>();
  log::install(buffered);
  log::warn("vistrel_engine::cli", "first {}", 1);
  buffered->add(log::Level::warn, "second");
  auto sink = std::make_shared<test::Capture>();
  log::install(sink);
  buffered->replay();
  log::install(nullptr);
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "vistrel_engine::cli");
  EXPECT_EQ(lines[0].text(), "first 1");
  EXPECT_EQ(lines[1].text(), "second");
  EXPECT_TRUE(buffered->events().empty());
}

class StoredKeyTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::TempDir home;
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  std::shared_ptr<db::DatabaseManager> database;
  std::shared_ptr<test::Capture> logs = std::make_shared<test::Capture>();

  void SetUp() override {
    database = **rt->block_on(db::DatabaseManager::open((dir.path() / "db.sqlite").string()));
    log::install(logs);
  }
  void TearDown() override {
    log::install(nullptr);
    (void)rt->block_on(database->close());
  }
  std::shared_ptr<secrets::SecretStore> store(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    auto opened = rt->block_on(
        secrets::SecretStore::open(database->write_pool(), vault::Key32(std::span<const std::uint8_t, 32>(bytes))));
    return **opened;
  }
  std::optional<std::string> stored(const std::shared_ptr<secrets::SecretStore>& s) {
    auto got = *rt->block_on(s->get("api_auth_key"));
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->begin(), (*got)->end());
  }
  ResolvedKey resolve(std::shared_ptr<secrets::SecretStore> s, std::string settings_key, core::EnvReader env) {
    return **rt->block_on(resolve_key_with_store(std::move(s), std::move(settings_key), env));
  }
};

TEST_F(StoredKeyTest, GeneratedKeyIsStoredAndReusedButNeverLogged) {
  auto s = store(1);
  auto env = env_with({{"HOME", home.path().string()}});
  auto first = resolve(s, "", env);
  EXPECT_EQ(first.source, "auto-generated");
  EXPECT_EQ(stored(s), first.key);
  auto second = resolve(s, "", env);
  EXPECT_EQ(second.source, "secret store");
  EXPECT_EQ(second.key, first.key);
  EXPECT_TRUE(logs->contains("api auth: key resolved via auto-generated"));
  EXPECT_FALSE(logs->contains(first.key));
}

TEST_F(StoredKeyTest, EnvironmentKeyReplacesTheStoredOneAndEmptyCountsAsUnset) {
  auto s = store(1);
  (void)rt->block_on(s->set("api_auth_key", vault::Bytes{'o', 'l', 'd'}));
  auto from_env = resolve(s, "", env_with({{"HOME", home.path().string()}, {"VISTREL_API_KEY", "vl-env"}}));
  EXPECT_EQ(from_env.source, "VISTREL_API_KEY env");
  EXPECT_EQ(stored(s), "vl-env");
  auto empty = resolve(s, "", env_with({{"HOME", home.path().string()}, {"VISTREL_API_KEY", ""}}));
  EXPECT_EQ(empty.source, "secret store");
  EXPECT_EQ(empty.key, "vl-env");
  EXPECT_FALSE(logs->contains("vl-env"));
}

TEST_F(StoredKeyTest, UnreadableStoredKeyIsNeverOverwritten) {
  auto original = store(1);
  (void)rt->block_on(original->set("api_auth_key", vault::Bytes{'k', 'e', 'e', 'p'}));
  auto other_key = store(2);
  auto got = resolve(other_key, "", env_with({{"HOME", home.path().string()}}));
  EXPECT_EQ(got.source, "auto-generated");
  EXPECT_EQ(stored(original), "keep");
  EXPECT_TRUE(logs->contains("api auth: failed to read api_auth_key from secret store"));
  EXPECT_FALSE(logs->contains(got.key));
}

TEST_F(StoredKeyTest, NoStoreStillGivesAKey) {
  auto got = resolve(nullptr, "from-settings", env_with({{"HOME", home.path().string()}}));
  EXPECT_EQ(got.key, "from-settings");
  EXPECT_EQ(got.source, "settings");
}

}  // namespace
}  // namespace vistrel::engine::record
