#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/secret_store.hpp"

#include "record_support.hpp"

namespace vistrel::engine::record {
namespace {

namespace fs = std::filesystem;

class RecordSecrets : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  std::shared_ptr<db::DatabaseManager> database;
  std::shared_ptr<test::Capture> logs = std::make_shared<test::Capture>();
  fs::path token = dir.path() / "github-oauth.json";

  void SetUp() override {
    database = **rt->block_on(db::DatabaseManager::open((dir.path() / "db.sqlite").string()));
    std::ofstream(token) << R"({"access_token":"gho_x"})";
    ::chmod(token.c_str(), 0644);
    log::install(logs);
  }
  void TearDown() override {
    log::install(nullptr);
    (void)rt->block_on(database->close());
  }
  unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(RecordSecrets, FailedStoreTouchesNoFileAndImportsNothing) {
  SecretStoreOpener failing =
      []() -> boost::asio::awaitable<std::expected<std::shared_ptr<secrets::SecretStore>, std::string>> {
    co_return std::unexpected(std::string("keychain refused"));
  };
  auto store = *rt->block_on(start_secret_store(dir.path(), failing));
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(mode(token), 0644u);
  EXPECT_TRUE(logs->contains("failed to initialize secret store: keychain refused"));
  EXPECT_FALSE(logs->contains("migrated"));
}

TEST_F(RecordSecrets, OpenedStoreTightensFilesAndImportsTokensOnce) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  auto db = database;
  SecretStoreOpener opener =
      [db, bytes]() -> boost::asio::awaitable<std::expected<std::shared_ptr<secrets::SecretStore>, std::string>> {
    auto opened =
        co_await secrets::SecretStore::open(db->write_pool(), vault::Key32(std::span<const std::uint8_t, 32>(bytes)));
    if (!opened) co_return std::unexpected(opened.error().to_string());
    co_return *opened;
  };
  auto store = *rt->block_on(start_secret_store(dir.path(), opener));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(mode(token), 0600u);
  EXPECT_TRUE(logs->contains("migrated 1 legacy secrets: [\"github-oauth.json -> oauth:github\"]"));
  auto got = *rt->block_on(store->get("oauth:github"));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(fs::exists(token));  // kept for older readers

  auto before = logs->lines().size();
  (void)rt->block_on(start_secret_store(dir.path(), opener));
  for (std::size_t i = before; i < logs->lines().size(); ++i)
    EXPECT_EQ(logs->lines()[i].message.find("migrated"), std::string::npos) << logs->lines()[i].message;
}

}  // namespace
}  // namespace vistrel::engine::record
