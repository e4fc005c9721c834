// A start with the vault locked: the secret store lives in the encrypted database, so `record`
// serves without it and opens it at the unlock, while requests keep reading the shared state.
// The command runs in this process; SIGUSR2 ends it.
#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/vault/manager.hpp"

#include "../record_support.hpp"

namespace vistrel::engine::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr std::string_view kPassword = "correct horse";
const vault::Bytes kSecret{'s', 'e', 'a', 'l', 'e', 'd'};

// Waits for `done` in small steps, up to about 30 s (the engine's start-up, a 64 MiB derivation).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class LockedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 4;
    rt = std::move(*runtime::Runtime::create(std::move(o)));
    env = core::map_env_reader(
        {{"HOME", dir.path().string()}, {"VISTREL_ANALYTICS_ID", ""}, {"VISTREL_NO_UPDATE_CHECK", "1"}});
  }
  void TearDown() override {
    if (thread.joinable()) {
      ::kill(::getpid(), SIGUSR2);
      thread.join();
    }
  }

  // A secret stored the way `record` keeps it, then the vault set up and locked over it.
  void store_secret_then_lock() {
    auto stored = rt->block_on([this]() -> awaitable<bool> {
      // Named arguments: g++ 12 destroys an aggregate temporary in a co_await twice.
      db::DbConfig config;
      auto db = co_await db::DatabaseManager::open((dir.path() / "db.sqlite").string(), std::move(config));
      if (!db) co_return false;
      auto key = secrets::secret_store_key(dir.path(), false, env);
      if (!key) co_return false;
      auto pool = (*db)->write_pool();
      auto store = co_await secrets::SecretStore::open(std::move(pool), std::move(*key));
      if (!store) co_return false;
      auto put = co_await (*store)->set("probe", kSecret);
      (void)co_await (*db)->close();
      co_return put.has_value();
    }());
    ASSERT_TRUE(stored && *stored);
    auto vault_mgr = vault::VaultManager::create(dir.path());
    auto locked = rt->block_on([vault_mgr]() -> awaitable<bool> {
      if (!co_await vault_mgr->setup(std::string(kPassword))) co_return false;
      if (!co_await vault_mgr->lock(std::string(kPassword))) co_return false;
      co_await vault_mgr->wait_idle();
      co_return vault::is_locked(vault_mgr->status());
    }());
    ASSERT_TRUE(locked && *locked);
  }

  void start() {
    cli::RecordArgs args;
    args.data_dir = dir.path().string();
    args.port = test::free_port();
    args.disable_audio = true;
    args.disable_vision = true;
    args.disable_telemetry = true;
    args.retention_days = 0;
    RecordDeps deps;
    deps.env = env;
    deps.permissions = PermissionProbe::scripted({PermissionState{}});
    deps.write_stderr = [](std::string_view) {};
    deps.stop_signals = {SIGUSR2};
    deps.serving_state = [this](const std::shared_ptr<server::AppState>& st) {
      std::lock_guard lk(mu);
      state = st;
    };
    thread = std::thread([this, args = std::move(args), deps = std::move(deps)]() mutable {
      auto r = rt->block_on(run_record(std::move(args), cli::RecordExplicitFlags{}, dir.path(), std::move(deps)));
      ended_ok = r && *r;
    });
  }

  std::shared_ptr<server::AppState> serving() {
    std::lock_guard lk(mu);
    return state;
  }

  test::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt;
  core::EnvReader env;
  std::thread thread;
  std::mutex mu;
  std::shared_ptr<server::AppState> state;
  std::atomic<bool> ended_ok{false};
};

TEST_F(LockedStart, TheUnlockOpensTheSecretStoreForTheRunningServer) {
  store_secret_then_lock();
  start();
  ASSERT_TRUE(eventually([&] { return serving() != nullptr; }));
  auto st = serving();
  ASSERT_TRUE(vault::is_locked(st->vault_manager->status()));
  const auto slot = st->secret_store;
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->load()) << "the store cannot be open while the database is encrypted";

  // A request-like reader the whole time: nothing, then the store, never back to nothing.
  std::atomic<int> went_back{0};
  std::jthread reader([&](std::stop_token stop) {
    bool seen = false;
    while (!stop.stop_requested()) {
      auto s = slot->load();
      if (seen && !s) ++went_back;
      seen = seen || s != nullptr;
    }
  });

  auto unlocked = rt->block_on([st]() -> awaitable<bool> {
    auto r = co_await st->vault_manager->unlock(std::string(kPassword));
    if (!r) co_return false;
    co_await st->vault_manager->wait_idle();
    co_return true;
  }());
  ASSERT_TRUE(unlocked && *unlocked);
  EXPECT_EQ(vault::vault_state_name(st->vault_manager->status()), "unlocked");
  EXPECT_FALSE(st->vault_manager->last_error()) << *st->vault_manager->last_error();

  // Opened by the unlock's start of what a locked start left out.
  ASSERT_TRUE(eventually([&] { return slot->load() != nullptr; }));
  reader.request_stop();
  reader.join();
  EXPECT_EQ(went_back.load(), 0);

  auto store = slot->load();
  auto got = rt->block_on(store->get("probe"));
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE(**got) << "the secret stored before the lock";
  EXPECT_EQ(***got, kSecret);
  // Writes reach the reopened database.
  auto put = rt->block_on(store->set("after", vault::Bytes{'1'}));
  ASSERT_TRUE(put && *put);

  ::kill(::getpid(), SIGUSR2);
  thread.join();
  EXPECT_TRUE(ended_ok);
}

}  // namespace
}  // namespace vistrel::engine::record
