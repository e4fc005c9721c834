#pragma once
// Helpers for tests and tools: stand-ins for components that have not landed yet.
#include <memory>

namespace vistrel::engine::server::testing {

// A non-null handle to a type that is only declared here (a pipe manager, a power manager...).
// Nothing may be called through it; it only marks the component as present.
template <class T>
std::shared_ptr<T> stand_in() {
  auto holder = std::make_shared<int>(0);
  return std::shared_ptr<T>(holder, reinterpret_cast<T*>(holder.get()));
}

}  // namespace vistrel::engine::server::testing
