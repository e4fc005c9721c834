#pragma once
// What every benchmark needs to drive the runtime: stop on the first failure with its text, and
// block on a task.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "vistrel/runtime/runtime.hpp"

namespace vistrel::bench {

[[noreturn]] inline void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> aw) {
  auto r = rt.block_on(std::move(aw));
  if (!r) die("runtime: " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vistrel::bench
