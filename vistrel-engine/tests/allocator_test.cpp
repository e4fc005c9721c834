#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/engine/allocator.hpp"

namespace {

// Arenas in use, as malloc_info reports them (one <heap nr="N"> each).
int arena_count() {
  char* buf = nullptr;
  std::size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  malloc_info(0, f);
  std::fclose(f);
  const std::string xml(buf, len);
  std::free(buf);
  int n = 0;
  for (std::size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++n;
  return n;
}

// Threads that allocate and free at the same moment, as the runtime's workers and pool do.
void contend(int threads) {
  std::barrier start(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 20000; ++i) {
        std::vector<char> v(static_cast<std::size_t>(64 + (i % 4096)));
        v[0] = static_cast<char>(i);
      }
    });
  }
  for (auto& th : pool) th.join();
}

}  // namespace

TEST(Allocator, ArenasStayCappedUnderContentionAndTheEnvironmentWins) {
  // A cap from the environment is left as it is.
  ::setenv("MALLOC_ARENA_MAX", "8", 1);
  EXPECT_EQ(vistrel::engine::configure_allocator(), 0);
  ::unsetenv("MALLOC_ARENA_MAX");
  ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=8", 1);
  EXPECT_EQ(vistrel::engine::configure_allocator(), 0);
  ::unsetenv("GLIBC_TUNABLES");

  // This process's arenas before any thread: only the main one.
  ASSERT_EQ(vistrel::engine::configure_allocator(), 2);
  contend(16);
  EXPECT_LE(arena_count(), 2);
}
