#pragma once
// The process's allocator settings, applied by the entry before the runtime starts a thread.

namespace vistrel::engine {

// glibc gives every thread that allocates under contention an arena of its own (up to eight per
// core) and keeps their freed pages: with the runtime's workers and the blocking pool that held
// most of `record`'s resident memory. Caps the arenas, unless MALLOC_ARENA_MAX or a glibc malloc
// tunable in the environment says otherwise. Returns the cap set, 0 when left as it was.
int configure_allocator();

}  // namespace vistrel::engine
