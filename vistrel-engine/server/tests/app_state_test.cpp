// The search cache on virtual time, and the other members the server state builds itself.
#include "vistrel/engine/server/app_state.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/engine/server/testing.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::server {
namespace {

using namespace std::chrono_literals;
using Cache = ExpiringCache<std::shared_ptr<const std::string>>;

std::shared_ptr<const std::string> value(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(SearchCache, EntriesExpire60SecondsAfterTheyWereStored) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  Cache cache(kSearchCacheEntries, kSearchCacheTtl, clock);
  cache.insert("q=a", value("A"));
  clock->advance(30s);
  cache.insert("q=b", value("B"));
  clock->advance(29s + 999ms);
  ASSERT_TRUE(cache.get("q=a"));
  EXPECT_EQ(**cache.get("q=a"), "A");
  clock->advance(1ms);  // 60 s after "q=a" was stored; reading it did not extend it
  EXPECT_FALSE(cache.get("q=a"));
  EXPECT_TRUE(cache.get("q=b"));
  clock->advance(30s);
  EXPECT_FALSE(cache.get("q=b"));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SearchCache, The1001stInsertEvictsTheOldest) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  Cache cache(kSearchCacheEntries, kSearchCacheTtl, clock);
  for (int i = 0; i < 1000; ++i) {
    cache.insert("q=" + std::to_string(i), value(std::to_string(i)));
    clock->advance(1ms);
  }
  EXPECT_EQ(cache.size(), 1000u);
  cache.insert("q=new", value("new"));
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_FALSE(cache.get("q=0"));
  EXPECT_TRUE(cache.get("q=1"));
  EXPECT_TRUE(cache.get("q=new"));
  // Replacing a key keeps one entry for it.
  cache.insert("q=new", value("newer"));
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_EQ(**cache.get("q=new"), "newer");
}

TEST(SearchCache, AKeyWhoseHashCollidesMisses) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  Cache cache(kSearchCacheEntries, kSearchCacheTtl, clock, [](std::string_view) { return std::uint64_t{42}; });
  cache.insert("q=alpha", value("alpha results"));
  EXPECT_FALSE(cache.get("q=beta"));
  ASSERT_TRUE(cache.get("q=alpha"));
  EXPECT_EQ(**cache.get("q=alpha"), "alpha results");
  // The colliding insert takes the slot; the first key now misses instead of returning beta's.
  cache.insert("q=beta", value("beta results"));
  EXPECT_FALSE(cache.get("q=alpha"));
  EXPECT_EQ(**cache.get("q=beta"), "beta results");
}

TEST(AppState, MadeFromTheServerRecord) {
  ApiServer server;
  server.data_dir = "/data";
  server.video_quality = "high";
  server.pii_removal_enabled = true;
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto st = make_app_state(server, clock, nullptr, nullptr, nullptr);
  EXPECT_EQ(st->data_dir, "/data");
  EXPECT_EQ(st->video_quality, "high");
  EXPECT_TRUE(st->pii_removal_enabled);
  EXPECT_FALSE(st->frame_cache);
  EXPECT_FALSE(st->hot_frame_cache);
  EXPECT_EQ(st->api_request_counter->load(), 0u);
  EXPECT_EQ(vault::vault_state_name(st->vault->get()), "none");
  ASSERT_TRUE(st->secret_store);
  EXPECT_FALSE(st->secret_store->load());
  server.secret_store = testing::stand_in<secrets::SecretStore>();
  EXPECT_EQ(make_app_state(server, clock, nullptr, nullptr, nullptr)->secret_store->load(), server.secret_store);
  auto permit = st->pipe_query_permits->try_acquire();
  EXPECT_THAT(permit, IsOk());
  EXPECT_EQ(st->pipe_query_permits->available_permits(), 2u);
}

TEST(TokenCell, ReplacesAtomically) {
  TokenCell cell;
  EXPECT_FALSE(cell.load());
  cell.store("t1");
  EXPECT_EQ(cell.load(), "t1");
  cell.store(std::nullopt);
  EXPECT_FALSE(cell.load());
}

// Requests read the slot while an unlock fills it: each snapshot is nothing or the whole store,
// and once a reader has seen the store it keeps seeing it.
TEST(SecretStoreSlot, ReadersDuringTheSwapSeeNothingOrTheStore) {
  SecretStoreSlot slot;
  const auto store = testing::stand_in<secrets::SecretStore>();
  constexpr int kReaders = 4;
  std::latch go(kReaders + 1);
  std::atomic<int> wrong{0}, went_back{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      go.arrive_and_wait();
      bool seen = false;
      // Until the store shows, then a few more reads.
      for (int after = 0; after < 1000;) {
        auto s = slot.load();
        if (s && s != store) ++wrong;
        if (seen && !s) ++went_back;
        if (s) {
          seen = true;
          ++after;
        }
      }
    });
  go.arrive_and_wait();
  slot.store(store);
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
  EXPECT_EQ(slot.load(), store);
}

}  // namespace
}  // namespace vistrel::engine::server
