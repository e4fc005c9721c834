#include "vistrel/engine/capture/drm_detector.hpp"

#include <exception>
#include <mutex>

#include "vistrel/core/window_pattern.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::engine {

namespace {
constexpr std::string_view kTarget = "vistrel_engine::drm_detector";

std::mutex g_query_mu;
detail::FocusedAppQuery g_query;

std::string lower(std::string_view s) { return core::window_text_lower(s); }

std::optional<FocusedAppInfo> platform_focused_app_info() {
  auto platform = sck_capture::platform();
  if (!platform) return std::nullopt;
  auto focused = platform->focused_window();
  if (!focused || focused->pid == 0) return std::nullopt;
  auto app = platform->running_application(focused->pid);
  if (!app || !app->name || app->name->empty()) return std::nullopt;
  FocusedAppInfo info;
  info.name = *app->name;
  if (!is_browser_app(info.name)) return info;
  // No document attribute on Linux: the window title is the only source of the address.
  if (focused->title) info.url = drm_url_from_title(*focused->title);
  return info;
}

std::string opt_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

}  // namespace

bool is_native_drm_app(std::string_view app_name) {
  const auto name = lower(app_name);
  for (auto e : DRM_APPS) {
    if (e == "max") {
      if (name == "max") return true;
    } else if (name.find(e) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool is_browser_app(std::string_view app_name) {
  const auto name = lower(app_name);
  for (auto e : BROWSER_APPS) {
    if (name.find(e) != std::string::npos) return true;
  }
  return false;
}

bool is_drm_url(std::string_view url) {
  std::string s = lower(url);
  std::string_view rest = s;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  const auto slash = rest.find('/');
  const std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  for (auto d : DRM_DOMAINS) {
    if (host == d) return true;
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return rest.starts_with(DRM_RETAIL_VIDEO_PREFIX);
}

std::optional<std::string> drm_url_from_title(std::string_view title) {
  const auto t = lower(title);
  for (const auto& a : DRM_TITLE_ALIASES) {
    if (t.find(a.keyword) != std::string::npos) {
      log::debug(kTarget, "DRM URL from window title alias: title='{}', matched keyword='{}' \u2192 domain={}", t,
                 a.keyword, a.domain);
      return fmt::format("https://{}", a.domain);
    }
  }
  for (auto d : DRM_DOMAINS) {
    const auto dot = d.find('.');
    const auto label = dot == std::string_view::npos ? d : d.substr(0, dot);
    if (t.find(label) != std::string::npos) {
      log::debug(kTarget, "DRM URL from window title: title='{}', matched domain={}", t, d);
      return fmt::format("https://{}", d);
    }
  }
  return std::nullopt;
}

std::optional<FocusedAppInfo> get_focused_app_info() {
  detail::FocusedAppQuery q;
  {
    std::lock_guard lk(g_query_mu);
    q = g_query;
  }
  return q ? q() : platform_focused_app_info();
}

void set_drm_paused(bool paused) {
  const bool was = events::DRM_CONTENT_PAUSED.exchange(paused);
  if (!was && paused) log::info(kTarget, "DRM content detected \u2014 pausing screen capture");
  if (was && !paused) log::info(kTarget, "DRM content no longer focused \u2014 resuming screen capture");
}

bool drm_precapture_check(bool enabled, const std::optional<std::string>& trigger_app) {
  if (!enabled) return false;
  if (events::DRM_CONTENT_PAUSED.load()) return true;
  bool blocked = false;
  try {
    if (trigger_app) {
      if (is_native_drm_app(*trigger_app)) {
        log::info(kTarget, "pre-capture DRM check: native DRM app '{}' \u2014 blocking", *trigger_app);
        set_drm_paused(true);
        blocked = true;
      } else if (is_browser_app(*trigger_app)) {
        auto info = get_focused_app_info();
        if (!info) {
          log::debug(kTarget, "pre-capture DRM check: get_focused_app_info returned None for browser '{}'",
                     *trigger_app);
        } else {
          log::debug(kTarget, "pre-capture DRM check: browser trigger='{}', focused='{}', url={}", *trigger_app,
                     info->name, opt_debug(info->url));
          if (info->url && is_drm_url(*info->url)) {
            log::info(kTarget, "pre-capture DRM check: browser '{}' on DRM URL {} \u2014 blocking", *trigger_app,
                      *info->url);
            set_drm_paused(true);
            blocked = true;
          }
        }
      }
    } else {
      auto info = get_focused_app_info();
      if (!info) {
        log::debug(kTarget, "pre-capture DRM check: get_focused_app_info returned None (no trigger)");
      } else if (is_native_drm_app(info->name) || (info->url && is_drm_url(*info->url))) {
        log::info(kTarget, "pre-capture DRM check: focused app='{}', url={} \u2014 blocking", info->name,
                  opt_debug(info->url));
        set_drm_paused(true);
        blocked = true;
      } else {
        log::debug(kTarget, "pre-capture DRM check: focused app='{}', url={} \u2014 no DRM", info->name,
                   opt_debug(info->url));
      }
    }
  } catch (...) {
    log::warn(kTarget, "pre-capture DRM check: panic in AX query, returning false");
    blocked = false;
  }
  log::debug(kTarget, "pre-capture DRM check result: blocked={}", blocked);
  return blocked;
}

bool drm_foreground_check(bool enabled, const std::optional<std::string>& app, const std::optional<std::string>& url) {
  if (!enabled) {
    if (events::DRM_CONTENT_PAUSED.load()) set_drm_paused(false);
    return false;
  }
  const std::string_view name = app ? std::string_view(*app) : std::string_view();
  if (is_native_drm_app(name) || (url && is_drm_url(*url))) {
    log::debug(kTarget, "DRM content in foreground: app={}, url={}", opt_debug(app), opt_debug(url));
    set_drm_paused(true);
    return true;
  }
  if (name.empty()) return events::DRM_CONTENT_PAUSED.load();
  set_drm_paused(false);
  return false;
}

namespace detail {
FocusedAppQuery set_focused_app_query(FocusedAppQuery query) {
  std::lock_guard lk(g_query_mu);
  std::swap(g_query, query);
  return query;
}
}  // namespace detail

}  // namespace vistrel::engine
