#include "vistrel/engine/allocator.hpp"

#include <cstdlib>
#include <cstring>

#include <malloc.h>

namespace vistrel::engine {

namespace {
constexpr int kArenaMax = 2;
constexpr std::size_t kMmapThreshold = std::size_t{1} << 20;

bool set_outside(const char* env, const char* tunable) {
  if (std::getenv(env) != nullptr) return true;
  const char* t = std::getenv("GLIBC_TUNABLES");
  return t && std::strstr(t, tunable);
}
}  // namespace

AllocatorSettings configure_allocator() {
  AllocatorSettings out;
  if (!set_outside("MALLOC_ARENA_MAX", "glibc.malloc.arena_max") && mallopt(M_ARENA_MAX, kArenaMax) == 1) {
    out.arena_max = kArenaMax;
  }
  if (!set_outside("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold") &&
      mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1) {
    out.mmap_threshold = kMmapThreshold;
  }
  return out;
}

}  // namespace vistrel::engine
