#pragma once
// The AT-SPI2 backend (libatspi over the session bus). One thread owns libatspi; every call
// is marshalled to it.
#include <memory>

#include "vistrel/a11y/platform/platform.hpp"

namespace vistrel::a11y {

// Never fails: when the bus does not answer, it logs once at warn level and every read is absent.
std::shared_ptr<AxPlatform> make_atspi_platform();

}  // namespace vistrel::a11y
