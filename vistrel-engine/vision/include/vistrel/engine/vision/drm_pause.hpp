#pragma once
// While the DRM pause holds, the monitor watcher runs this re-check on the blocking pool every
// pass: the pause stays while protected content is focused or still visible in some window;
// otherwise the flag is cleared here.
#include <functional>
#include <optional>
#include <vector>

#include "vistrel/engine/capture/drm_detector.hpp"
#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::engine {

struct DrmPauseSources {
  // The focused application (throws on a platform fault); empty: get_focused_app_info.
  std::function<std::optional<FocusedAppInfo>()> focused_app;
  // On-screen windows front to back, nothing when unreadable; empty: the screen layer's list.
  std::function<std::optional<std::vector<sck_capture::WindowDict>>()> window_list;
};

// True while the pause must stay; false once it was cleared. Blocking.
bool drm_pause_recheck(const DrmPauseSources& sources = {});

}  // namespace vistrel::engine
