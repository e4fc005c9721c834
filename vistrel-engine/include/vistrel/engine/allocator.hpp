#pragma once
// The process's allocator settings, applied by the entry before the runtime starts a thread.
#include <cstddef>

namespace vistrel::engine {

struct AllocatorSettings {
  int arena_max = 0;               // 0: left as it was
  std::size_t mmap_threshold = 0;  // 0: left as it was
};

// glibc gives every thread that allocates under contention an arena of its own (up to eight per
// core) and keeps their freed pages: with the runtime's workers and the blocking pool that held
// most of `record`'s resident memory. Caps the arenas at 2. Its mmap threshold also grows to the
// largest block freed (a screenshot, a recognition's page image), after which such blocks come
// from the arenas and fragment them: a fixed 1 MiB threshold maps each one and gives it back when
// freed. Either is left alone when the environment sets it (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_, or the glibc malloc tunable).
AllocatorSettings configure_allocator();

}  // namespace vistrel::engine
