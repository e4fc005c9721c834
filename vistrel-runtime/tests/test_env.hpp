#pragma once
// A runtime on a virtual clock, shared by the runtime suites.
#include <memory>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/matchers.hpp"

namespace vistrel::runtime::testing {

struct Env {
  std::shared_ptr<vistrel::runtime::VirtualClock> clock = std::make_shared<vistrel::runtime::VirtualClock>();
  std::unique_ptr<vistrel::runtime::Runtime> rt;
  Env() {
    auto r = vistrel::runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 1, .clock = clock});
    EXPECT_THAT(r, ::vistrel::testing::IsOk());
    rt = std::move(*r);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto r = rt->block_on(std::move(aw));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
};

}  // namespace vistrel::runtime::testing
