#pragma once
// The AT-SPI2 backend (libatspi over the session bus). One thread owns libatspi; every call
// is marshalled to it.
#include <functional>
#include <memory>

#include "vistrel/a11y/platform/platform.hpp"

namespace vistrel::a11y {

// Never fails: when the bus does not answer, it logs once at warn level and every read is absent.
std::shared_ptr<AxPlatform> make_atspi_platform();

// Runs `fn` on the thread that owns libatspi, where direct libatspi calls are safe, and waits
// for it (for measurements against plain libatspi). False when `p` is not this backend.
bool run_on_atspi_thread(AxPlatform& p, const std::function<void()>& fn);

}  // namespace vistrel::a11y
