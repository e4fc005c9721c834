#include "vistrel/engine/vision/drm_pause.hpp"

#include <cctype>
#include <exception>

#include "vistrel/runtime/log.hpp"

namespace vistrel::engine {
namespace {
constexpr std::string_view kTarget = "vistrel_engine::drm_detector";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

bool drm_pause_recheck(const DrmPauseSources& sources) {
  std::optional<FocusedAppInfo> app;
  try {
    app = sources.focused_app ? sources.focused_app() : get_focused_app_info();
  } catch (...) {
    log::warn(kTarget, "panic querying focused app, keeping DRM pause");
    return true;
  }
  if (!app) {
    log::debug(kTarget, "could not determine focused app, keeping DRM pause");
    return true;
  }
  if (is_native_drm_app(app->name)) {
    log::debug(kTarget, "DRM app still focused: {}", app->name);
    return true;
  }
  if (is_browser_app(app->name) && app->url && is_drm_url(*app->url)) {
    log::debug(kTarget, "browser '{}' still on DRM URL: {} — keeping pause", app->name, *app->url);
    return true;
  }

  std::optional<std::vector<sck_capture::WindowDict>> windows;
  try {
    windows = sources.window_list ? sources.window_list() : sck_capture::platform()->window_list();
  } catch (...) {
    windows.reset();
  }
  bool matched = false;
  if (!windows) {
    log::debug(kTarget, "CGWindowListCopyWindowInfo returned null");
  } else {
    for (const auto& w : *windows) {
      if (auto layer = sck_capture::dict_i64(w, sck_capture::kCGWindowLayer);
          layer && static_cast<std::int32_t>(*layer) != 0)
        continue;
      auto owner = sck_capture::dict_string(w, sck_capture::kCGWindowOwnerName);
      if (!owner) continue;
      if (is_native_drm_app(*owner)) {
        log::debug(kTarget, "DRM window still on screen: app='{}' (native DRM app)", *owner);
        matched = true;
        break;
      }
      if (is_browser_app(*owner)) {
        auto title = sck_capture::dict_string(w, sck_capture::kCGWindowName);
        if (!title) continue;
        auto t = lower(*title);
        for (auto domain : DRM_DOMAINS) {
          if (t.find(domain) != std::string::npos) {
            log::debug(kTarget, "DRM window still on screen: browser='{}', title contains '{}'", *owner, domain);
            matched = true;
            break;
          }
        }
        if (matched) break;
      }
    }
  }
  if (matched) {
    log::debug(kTarget, "focused app '{}' is not DRM, but a DRM window is still visible — keeping pause", app->name);
    return true;
  }
  log::info(kTarget, "focused app '{}' is not DRM and no DRM windows visible — clearing pause", app->name);
  set_drm_paused(false);
  return false;
}

}  // namespace vistrel::engine
