#pragma once
// A started stdio child shared by its operation and the registry's shutdown list.
#include <mutex>
#include <optional>

#include <signal.h>

#include "vistrel/core/process.hpp"

namespace vistrel::connect {

struct LiveStdioChild {
  std::mutex mutex;
  std::optional<core::Child> child;
  pid_t pid = 0;

  // The group killed, the child reaped (the Child's destructor waits for it). True when a child
  // was still held.
  bool end() {
    std::optional<core::Child> taken;
    {
      std::lock_guard lock(mutex);
      if (!child) return false;
      taken = std::move(child);
      child.reset();
    }
    if (pid > 0) ::killpg(pid, SIGKILL);
    taken.reset();
    return true;
  }
};

}  // namespace vistrel::connect
