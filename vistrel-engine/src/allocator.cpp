#include "vistrel/engine/allocator.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace vistrel::engine {

namespace {
constexpr int kArenaMax = 2;
}

int configure_allocator() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return 0;
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t && std::strstr(t, "glibc.malloc.arena_max")) return 0;
  return mallopt(M_ARENA_MAX, kArenaMax) == 1 ? kArenaMax : 0;
}

}  // namespace vistrel::engine
