#pragma once
// The focus watcher's X11 backend, over the screen layer (README.md beside it has the mapping).
#include <memory>

#include "vistrel/focus_watcher/platform.hpp"

namespace vistrel::focus_watcher {

std::unique_ptr<FocusPlatform> make_x11_focus_platform(std::shared_ptr<sck_capture::ScreenPlatform> screen);

}  // namespace vistrel::focus_watcher
