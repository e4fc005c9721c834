#include "vistrel/screen/capture_screenshot_by_window.hpp"

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/sck_capture/capture.hpp"
#include "vistrel/screen/utils.hpp"

namespace vistrel::screen {
namespace sck = vistrel::sck_capture;
namespace {

constexpr std::string_view kLog = "vistrel_screen::capture_screenshot_by_window";

std::int32_t f64_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}
std::uint32_t f64_to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

const SkipSet& skipped_window_titles() {
  static const SkipSet set = {
      "Item-0",
      "App Icon Window",
      "Dock",
      "NowPlaying",
      "FocusModes",
      "Shortcuts",
      "AudioVideoModule",
      "Clock",
      "WiFi",
      "Battery",
      "BentoBox",
      "Menu Bar",
      "Notification Center",
      "Control Center",
      "Spotlight",
      "Mission Control",
      "Desktop",
      "Screen Sharing",
      "Touch Bar",
      "Status Bar",
      "Menu Extra",
      "System Settings",
      "StatusIndicator",
      "Cursor",
      "Menubar",
      "tracking",
  };
  return set;
}

const SkipSet& skipped_window_owners() {
  static const SkipSet set = {
      "Window Server",         "SystemUIServer", "ControlCenter", "Dock",           "NotificationCenter", "loginwindow",
      "WindowManager",         "Contexts",       "Screenshot",    "TheBoringNotch", "Grammarly Desktop",  "vistrel",
      "vistrel - Development", "vistrel beta",
  };
  return set;
}

bool str_set_contains(const SkipSet& set, std::string_view text) { return set.contains(text); }

std::optional<ScanWindow> read_scan_window(const sck::WindowDict& e) {
  const auto pid = sck::dict_i64(e, sck::kCGWindowOwnerPID);
  if (!pid) return std::nullopt;
  const sck::Dict* bounds = sck::dict_dict(e, sck::kCGWindowBounds);
  if (!bounds) return std::nullopt;
  ScanWindow w;
  w.owner_pid = static_cast<std::int32_t>(*pid);
  w.layer = static_cast<std::int32_t>(sck::dict_i64(e, sck::kCGWindowLayer).value_or(0));
  w.x = f64_to_i32(sck::dict_f64(*bounds, "X").value_or(0));
  w.y = f64_to_i32(sck::dict_f64(*bounds, "Y").value_or(0));
  w.width = f64_to_u32(sck::dict_f64(*bounds, "Width").value_or(0));
  w.height = f64_to_u32(sck::dict_f64(*bounds, "Height").value_or(0));
  w.owner_name = sck::dict_string(e, sck::kCGWindowOwnerName).value_or("");
  w.title = sck::dict_string(e, sck::kCGWindowName).value_or("");
  return w;
}

bool scan_window_qualifies(const ScanWindow& w) {
  if (w.layer != 0) return false;
  if (w.width < 100 || w.height < 100) return false;
  if (str_set_contains(skipped_window_owners(), w.owner_name)) return false;
  if (core::window_text_lower(w.owner_name).find("vistrel") != std::string::npos) return false;
  return w.title.empty() || !str_set_contains(skipped_window_titles(), w.title);
}

FrontmostApp frontmost_window_scan() {
  auto p = sck::platform();
  std::optional<std::int32_t> pid;
  if (auto list = p->window_list()) {
    for (const auto& entry : *list) {
      auto w = read_scan_window(entry);
      if (w && scan_window_qualifies(*w)) {
        pid = w->owner_pid;
        break;
      }
    }
  }
  if (!pid) {
    if (auto f = p->focused_window()) {
      pid = f->pid;
    } else {
      for (const auto& a : p->running_applications()) {
        if (a.active) {
          pid = a.pid;
          break;
        }
      }
    }
  }
  FrontmostApp out;
  out.pid = pid;
  if (pid) {
    if (auto app = p->running_application(*pid)) out.name = app->name;
  }
  return out;
}

WindowFilters window_filter_new(const std::vector<std::string>& ignored_windows,
                                const std::vector<std::string>& included_windows,
                                const std::vector<std::string>& ignored_urls) {
  WindowFilters f;
  f.ignored_patterns = core::compile_window_patterns(ignored_windows);
  f.included_patterns = core::compile_window_patterns(included_windows);
  f.ignored_url_keys.reserve(ignored_urls.size());
  for (const auto& u : ignored_urls) {
    f.ignored_url_keys.push_back(core::window_text_lower(u));
    if (url_key(f.ignored_url_keys.back()).empty()) {
      // Kept as the settings say; the user should know what it does.
      log::warn(kLog, "ignored URL '{}' matches every window", u);
    }
  }
  return f;
}

std::string url_key(std::string_view entry) {
  std::string_view k = entry;
  for (std::string_view suffix : {".com", ".net", ".org", ".bank"}) {
    while (ends_with(k, suffix)) k.remove_suffix(suffix.size());
  }
  return std::string(k);
}

bool title_hits_ignored_url(const std::vector<std::string>& keys, std::string_view title) {
  std::string compact;
  compact.reserve(title.size());
  for (char c : title) {
    if (c != ' ') compact.push_back(c);
  }
  const auto words = split_unicode_words(title);
  for (const auto& entry : keys) {
    const std::string key = url_key(entry);
    const std::string spaced = " " + key + " ";
    if (starts_with(title, key + " ")) return true;
    if (title.find(spaced) != std::string_view::npos) return true;
    for (const auto& w : words) {
      if (w.text == key) return true;
    }
    if (compact.find(key) != std::string::npos) return true;
    if (ends_with(title, " " + key)) return true;
  }
  return false;
}

std::vector<std::uint32_t> windows_to_exclude(const WindowFilters& f) {
  std::vector<std::uint32_t> out;
  if (f.ignored_patterns.empty() && f.included_patterns.empty() && f.ignored_url_keys.empty()) return out;
  auto list = sck::platform()->window_list();
  if (!list) return out;
  for (const auto& dict : *list) {
    auto e = sck::read_window_entry(dict);
    if (!e || e->owner_name.empty()) continue;
    const std::string app = core::window_text_lower(e->owner_name);
    const std::string title = core::window_text_lower(e->window_name);
    bool exclude = false;
    if (app == lock_screen_owners[0] || app == lock_screen_owners[1]) {
      exclude = true;
    } else if (core::window_matches_any_pattern(f.ignored_patterns, app, title)) {
      exclude = true;
    } else if (!f.ignored_url_keys.empty() && title_hits_ignored_url(f.ignored_url_keys, title)) {
      exclude = true;
    } else if (!core::window_passes_include_patterns(f.included_patterns, app, title)) {
      exclude = true;
    }
    if (exclude) out.push_back(e->window_id);
  }
  if (!out.empty())
    log::debug(kLog, "resolved {} ignored window(s) to SCK IDs: [{}]", out.size(), fmt::join(out, ", "));
  return out;
}

}  // namespace vistrel::screen
