// Account initialisation against the fake cloud: a new account registers its key, other devices
// unlock it with the password, bad replies and a wrong password leave the key slot as it was,
// and a lock waits for a running download.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/sync/manager.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/sync/testing/sync_test_support.hpp"
#include "vistrel/testing/matchers.hpp"

namespace vistrel::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::FakeScriptedReply;
using testing::VirtualRuntime;
using vistrel::testing::HasErrorKind;
using vistrel::testing::IsOk;

const std::string kToken = "init-token";

boost::asio::awaitable<std::expected<bool, SyncError>> initialize(std::shared_ptr<SyncManager> m, std::string pw) {
  co_return co_await m->sync_initialize(std::move(pw));
}

// The slot's keys (nullopt when locked).
boost::asio::awaitable<std::optional<UnlockedKeys>> keys_of(std::shared_ptr<SyncManager> m) {
  auto slot = co_await m->key_slot()->read();
  co_return *slot;
}

class SyncInit : public ::testing::Test {
 protected:
  VirtualRuntime vrt_;
  std::unique_ptr<FakeCloud> cloud_ = FakeCloud::start();

  std::shared_ptr<SyncManager> device(const std::string& id) { return testing::manager_for(*cloud_, kToken, id); }
  std::expected<bool, SyncError> init(const std::shared_ptr<SyncManager>& m, const std::string& pw) {
    return vrt_.run(initialize(m, pw));
  }
  std::optional<UnlockedKeys> keys(const std::shared_ptr<SyncManager>& m) { return vrt_.run(keys_of(m)); }
  std::vector<nlohmann::json> init_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : cloud_->requests())
      if (r.path == "/api/sync/init") out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
};

TEST_F(SyncInit, ANewAccountRegistersItsKeyAndOtherDevicesUnlockIt) {
  auto a = device("device-a");
  auto first = init(a, "open sesame");
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(*first);
  auto bodies = init_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].dump(), R"({"device_id":"device-a","device_name":"host","device_os":"linux"})");
  EXPECT_EQ(bodies[1].size(), 6u);
  for (const char* k : {"encrypted_master_key", "master_key_nonce", "salt"}) EXPECT_TRUE(bodies[1].contains(k)) << k;
  ASSERT_TRUE(cloud_->account_key(kToken).has_value());
  auto a_keys = keys(a);
  ASSERT_TRUE(a_keys.has_value());
  EXPECT_EQ(a_keys->key_version, 1u);

  auto b = device("device-b");
  auto second = init(b, "open sesame");
  ASSERT_THAT(second, IsOk());
  EXPECT_FALSE(*second);
  EXPECT_EQ(init_bodies().size(), 3u) << "an existing account takes one request";
  auto b_keys = keys(b);
  ASSERT_TRUE(b_keys.has_value());
  EXPECT_EQ(b_keys->data_key, a_keys->data_key);
  EXPECT_EQ(b_keys->search_key, a_keys->search_key);

  // A wrong password leaves both a locked and an unlocked manager as they were.
  auto c = device("device-c");
  EXPECT_THAT(init(c, "open barley"), HasErrorKind(SyncErrorKind::Crypto));
  EXPECT_FALSE(keys(c).has_value());
  EXPECT_THAT(init(b, "open barley"), HasErrorKind(SyncErrorKind::Crypto));
  ASSERT_TRUE(keys(b).has_value());
  EXPECT_EQ(keys(b)->data_key, a_keys->data_key);
}

TEST_F(SyncInit, RepliesMissingKeyFieldsOrRefusingLeaveTheSlotEmpty) {
  struct Case {
    std::string reply;
    SyncErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"success":false})", SyncErrorKind::Server, "init failed"},
      {R"({"success":false,"error":"account suspended","code":"X"})", SyncErrorKind::Server, "account suspended"},
      {R"({"success":true})", SyncErrorKind::Key, "missing salt"},
      {R"({"success":true,"is_new_user":null,"master_key_nonce":"AAAAAAAAAAAAAAAA","encrypted_master_key":"AAAA"})",
       SyncErrorKind::Key, "missing salt"},
      {R"({"success":true,"salt":"AAAA","master_key_nonce":"AAAAAAAAAAAAAAAA"})", SyncErrorKind::Key,
       "missing encrypted_master_key"},
      {R"({"success":true,"salt":"AAAA","encrypted_master_key":"AAAA","master_key_nonce":null})", SyncErrorKind::Key,
       "missing master_key_nonce"},
      {R"({"success":"yes"})", SyncErrorKind::Serialization, "failed to parse response: "},
  };
  auto m = device("device-x");
  for (const auto& c : cases) {
    cloud_->script("POST", "/api/sync/init", {200, c.reply, "application/json"});
    auto r = init(m, "pw");
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().kind, c.kind) << c.reply;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.reply << ": " << r.error().message;
    EXPECT_FALSE(keys(m).has_value()) << c.reply;
  }
  // The second request of a new account refused: still locked.
  cloud_->script("POST", "/api/sync/init", {200, R"({"success":true,"is_new_user":true})", "application/json"});
  cloud_->script("POST", "/api/sync/init", {200, R"({"success":false})", "application/json"});
  auto refused = init(m, "pw");
  ASSERT_THAT(refused, HasErrorKind(SyncErrorKind::Server));
  EXPECT_EQ(refused.error().message, "init failed");
  EXPECT_FALSE(keys(m).has_value());
}

TEST_F(SyncInit, RacingFirstDevicesEndWithOneKey) {
  auto a = device("device-a");
  auto b = device("device-b");
  auto ta = vrt_.spawn(initialize(a, "same pw"));
  auto tb = vrt_.spawn(initialize(b, "same pw"));
  std::vector<std::expected<bool, SyncError>> results{vrt_.join(ta), vrt_.join(tb)};
  std::vector<std::shared_ptr<SyncManager>> managers{a, b};
  int created = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      created += *results[i] ? 1 : 0;
      continue;
    }
    // The loser of the compare-and-set is told so and unlocks on its retry.
    EXPECT_EQ(results[i].error().kind, SyncErrorKind::Server);
    EXPECT_EQ(results[i].error().message, "key already registered");
    EXPECT_FALSE(keys(managers[i]).has_value());
    auto again = init(managers[i], "same pw");
    ASSERT_THAT(again, IsOk());
    EXPECT_FALSE(*again);
  }
  EXPECT_EQ(created, 1);
  ASSERT_TRUE(keys(a).has_value());
  ASSERT_TRUE(keys(b).has_value());
  EXPECT_EQ(keys(a)->data_key, keys(b)->data_key);
}

TEST_F(SyncInit, ALockWaitsForARunningDownload) {
  auto m = device("device-a");
  ASSERT_THAT(init(m, "pw"), IsOk());
  const Bytes data{'x', 'y'};
  auto up = vrt_.run([](std::shared_ptr<SyncManager> mm, Bytes d) -> boost::asio::awaitable<bool> {
    auto r = co_await mm->upload(d, BlobType::ocr, "a", "b", std::nullopt);
    co_return r.has_value();
  }(m, data));
  ASSERT_TRUE(up);

  FakeScriptedReply slow;
  slow.status = 0;
  slow.delay = 400ms;
  cloud_->script("GET", "/storage/", slow);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto download = vrt_.spawn([](std::shared_ptr<SyncManager> mm,
                                std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<std::size_t> {
    auto r = co_await mm->download(DownloadRequest{});
    flag->store(true);
    co_return r ? r->blobs.size() : 0;
  }(m, done));
  for (int i = 0; i < 500 && cloud_->count_requests("POST", "/api/sync/download") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(cloud_->count_requests("POST", "/api/sync/download"), 1u);
  auto lock = vrt_.spawn(
      [](std::shared_ptr<SyncManager> mm, std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<bool> {
        co_await mm->lock();
        co_return flag->load();
      }(m, done));
  EXPECT_EQ(vrt_.join(download), 1u) << "the download completes normally";
  EXPECT_TRUE(vrt_.join(lock)) << "the lock came after the download";
  EXPECT_FALSE(keys(m).has_value());
}

}  // namespace
}  // namespace vistrel::sync
