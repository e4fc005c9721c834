#include "vistrel/engine/allocator.hpp"

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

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

TEST(Allocator, SettingsFromTheEnvironmentAreLeftAlone) {
  struct Case {
    const char* name;
    const char* value;
    bool arenas_kept;
    bool threshold_kept;
  };
  const Case cases[] = {
      {"MALLOC_ARENA_MAX", "8", true, false},
      {"MALLOC_MMAP_THRESHOLD_", "65536", false, true},
      {"GLIBC_TUNABLES", "glibc.malloc.arena_max=8", true, false},
      {"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=65536:glibc.malloc.arena_max=8", true, true},
  };
  for (const auto& c : cases) {
    ::setenv(c.name, c.value, 1);
    const auto s = vistrel::engine::configure_allocator();
    ::unsetenv(c.name);
    EXPECT_EQ(s.arena_max == 0, c.arenas_kept) << c.name << "=" << c.value;
    EXPECT_EQ(s.mmap_threshold == 0, c.threshold_kept) << c.name << "=" << c.value;
  }
}

TEST(Allocator, ArenasStayCappedAndLargeBlocksGoBackWhenFreed) {
  const auto s = vistrel::engine::configure_allocator();
  ASSERT_EQ(s.arena_max, 2);
  ASSERT_EQ(s.mmap_threshold, std::size_t{1} << 20);
  contend(16);
  EXPECT_LE(arena_count(), 2);

  // A screenshot-sized block freed and asked for again is mapped again, not kept in the heap:
  // glibc's own threshold would have grown to its size at the first free.
  for (int round = 0; round < 3; ++round) {
    void* block = std::malloc(6u << 20);
    ASSERT_NE(block, nullptr);
    std::memset(block, round, 6u << 20);
    EXPECT_GE(mallinfo2().hblkhd, std::size_t{6} << 20) << "round " << round;
    std::free(block);
  }
}
