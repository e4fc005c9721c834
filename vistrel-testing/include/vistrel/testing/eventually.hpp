#pragma once
// Polls a condition in real time, for tests that wait on another thread (a peer, a detached task).
#include <chrono>
#include <thread>

namespace vistrel::testing {

// True as soon as `f()` is; false when it still is not after `limit`.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace vistrel::testing
