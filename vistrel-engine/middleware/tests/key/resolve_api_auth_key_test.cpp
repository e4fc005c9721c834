// Where command-line clients find the API key, on real SQLite in a temporary data folder.
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/middleware/auth_key.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/platform/keychain_backend.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::middleware {
namespace {

runtime::Runtime& rt() {
  static std::unique_ptr<runtime::Runtime> r = [] {
    auto x = runtime::Runtime::create({.worker_threads = 1, .blocking_threads = 2});
    if (!x) std::abort();
    return std::move(*x);
  }();
  return *r;
}
template <class T>
T run(boost::asio::awaitable<T> aw) {
  auto r = rt().block_on(std::move(aw));
  if (!r) std::abort();
  return std::move(*r);
}

class ResolveKey : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets::testing::reset_keychain(std::make_shared<secrets::platform::ScriptedBackend>());
    root_ = std::filesystem::temp_directory_path() / ("vistrel-key-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "home");
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    secrets::testing::reset_keychain();
  }
  ApiKeySources sources(std::map<std::string, std::string, std::less<>> env = {}) {
    return ApiKeySources{core::map_env_reader(std::move(env)), root_ / "data", root_ / "home"};
  }
  void write_legacy(const std::string& json) {
    std::filesystem::create_directories(root_ / "home" / ".vistrel");
    std::ofstream(root_ / "home" / ".vistrel" / "auth.json") << json;
  }
  std::filesystem::path root_;
};

TEST_F(ResolveKey, EnvironmentOrderAndEmptyValuesSkipped) {
  EXPECT_EQ(run(resolve_api_auth_key(sources({{"VISTREL_API_KEY", "a"}, {"VISTREL_LOCAL_API_KEY", "b"}}))), "a");
  EXPECT_EQ(run(resolve_api_auth_key(sources({{"VISTREL_API_KEY", ""}, {"VISTREL_LOCAL_API_KEY", "b"}}))), "b");
  EXPECT_EQ(run(resolve_api_auth_key(sources({{"VISTREL_API_KEY", "\xff"}, {"VISTREL_API_AUTH_KEY", "c"}}))), "c");
}

TEST_F(ResolveKey, StoreEntryBeatsTheLegacyFile) {
  write_legacy(R"({"token":"legacy-token"})");
  auto store = run(open_api_key_secret_store(root_ / "data", core::map_env_reader({})));
  ASSERT_TRUE(store) << store.error().to_string();
  const std::string key = "vl-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(run((*store)->set(std::string(kApiKeySecretName), vault::Bytes(key.begin(), key.end()))));
  EXPECT_EQ(run(resolve_api_auth_key(sources())), key);
  ASSERT_TRUE(run((*store)->erase(std::string(kApiKeySecretName))));
  EXPECT_EQ(run(resolve_api_auth_key(sources())), "legacy-token");
}

TEST_F(ResolveKey, LegacyFileForms) {
  for (const char* bad : {R"({"token":""})", R"({"token":7})", R"(["token"])", "not json", R"({"other":"x"})"}) {
    write_legacy(bad);
    EXPECT_EQ(run(resolve_api_auth_key(sources())), std::nullopt) << bad;
  }
}

TEST_F(ResolveKey, NothingFoundCreatesTheDatabaseWithASecretsTable) {
  ASSERT_FALSE(std::filesystem::exists(root_ / "data" / "db.sqlite"));
  EXPECT_EQ(run(resolve_api_auth_key(sources())), std::nullopt);
  ASSERT_TRUE(std::filesystem::exists(root_ / "data" / "db.sqlite"));
  auto conn = db::Connection::open((root_ / "data" / "db.sqlite").string());
  ASSERT_THAT(conn, IsOk());
  auto rows = conn->execute("SELECT count(*) FROM secrets");
  EXPECT_THAT(rows, IsOk()) << "the secrets table exists";
}

TEST_F(ResolveKey, FolderNameIsAPathNotOptions) {
  // A "?" or "#" in the folder name must not change what is opened.
  auto odd = root_ / "data?mode=ro#x";
  std::filesystem::create_directories(odd);
  auto store = run(open_api_key_secret_store(odd, core::map_env_reader({})));
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(odd / "db.sqlite"));
  // A missing folder is an error of the opener and no key for the resolver.
  EXPECT_FALSE(run(open_api_key_secret_store(root_ / "missing", core::map_env_reader({}))));
  EXPECT_EQ(run(resolve_api_auth_key(ApiKeySources{core::map_env_reader({}), root_ / "missing", root_ / "home"})),
            std::nullopt);
}

}  // namespace
}  // namespace vistrel::engine::middleware
