#pragma once
// What the sync suites share: a runtime on a virtual clock that the test thread drives, and a
// manager pointed at a fake cloud.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/sync/manager.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"

namespace vistrel::sync::testing {

struct VirtualRuntime {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  VirtualRuntime() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 4;
    o.clock = clock;
    auto made = runtime::Runtime::create(std::move(o));
    if (!made) throw std::runtime_error(made.error().to_string());
    rt = std::move(*made);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = rt->block_on(std::move(task));
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  template <class T>
  runtime::JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return rt->spawn("sync-test", std::move(task));
  }
  template <class T>
  T join(runtime::JoinHandle<T>& handle) {
    auto r = run(handle.join());
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Waits until a task sleeps, checks the wait, and lets it pass.
  void expect_sleep_then_advance(runtime::Duration expected) {
    ASSERT_TRUE(clock->wait_for_timers(1, std::chrono::seconds(20)));
    ASSERT_TRUE(clock->next_deadline().has_value());
    EXPECT_EQ(*clock->next_deadline() - clock->now(), expected);
    clock->advance(expected);
  }
};

inline std::shared_ptr<SyncManager> manager_for(const FakeCloud& cloud, std::string token, std::string device,
                                                SyncClientOptions options = {}) {
  auto config = sync_config_new(std::move(token), std::move(device), "host", "linux");
  config.api_url = cloud.api_url();
  auto m = SyncManager::create(std::move(config), std::move(options));
  if (!m) throw std::runtime_error(m.error().to_string());
  return *m;
}

}  // namespace vistrel::sync::testing
