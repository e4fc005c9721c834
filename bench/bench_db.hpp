#pragma once
// What the database benchmarks share: bench_run.hpp's die and run, a statement batch, a folder
// of their own for the database.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/db/sqlite.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bench_run.hpp"

namespace vistrel::bench {

inline void exec(db::Connection& c, std::string_view sql) {
  if (auto r = c.execute_batch(sql); !r) die(r.error().to_string());
}

// "vistrel-<name>-<pid>" under the system's temporary folder, removed at the end unless
// VISTREL_BENCH_KEEP_DB is set (to look at the seeded database afterwards).
struct BenchFolder {
  std::filesystem::path dir;
  explicit BenchFolder(std::string_view name)
      : dir(std::filesystem::temp_directory_path() / fmt::format("vistrel-{}-{}", name, ::getpid())) {
    std::filesystem::create_directories(dir);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ec;
    if (std::getenv("VISTREL_BENCH_KEEP_DB") == nullptr) std::filesystem::remove_all(dir, ec);
  }
  std::string db_path() const { return (dir / "db.sqlite").string(); }
};

}  // namespace vistrel::bench
