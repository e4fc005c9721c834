#pragma once
// What the database benchmarks share: stop on the first failure with its text, block on the
// runtime, run a statement batch.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "vistrel/db/sqlite.hpp"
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

inline void exec(db::Connection& c, std::string_view sql) {
  if (auto r = c.execute_batch(sql); !r) die(r.error().to_string());
}

}  // namespace vistrel::bench
