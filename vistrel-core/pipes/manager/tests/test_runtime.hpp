#pragma once
// The runtime the pipe manager's suites block on: two workers and a virtual clock, so the
// discovery throttle moves only when a test advances it.
#include <cstdlib>
#include <memory>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::pipes::test {

inline std::shared_ptr<runtime::VirtualClock> vclock() {
  static auto c = std::make_shared<runtime::VirtualClock>();
  return c;
}

inline runtime::Runtime& rt() {
  static std::unique_ptr<runtime::Runtime> r = [] {
    auto x = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 4, .clock = vclock()});
    if (!x) std::abort();
    return std::move(*x);
  }();
  return *r;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto r = rt().block_on(std::move(task));
  if (!r) std::abort();
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vistrel::pipes::test
