#include "vistrel/screen/monitor.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/sck_capture/stream_manager.hpp"

namespace vistrel::screen {
namespace sck = vistrel::sck_capture;
namespace {

constexpr std::string_view kLog = "vistrel_screen::monitor";
constexpr std::string_view kCaptureKitName = "ScreenCaptureKit";
constexpr std::string_view kFallbackName = "CoreGraphics fallback";

std::mutex g_version_mu;
std::optional<std::pair<std::uint32_t, std::uint32_t>> g_version;
std::optional<bool> g_use_capture_kit;

std::mutex g_desc_mu;
std::vector<std::string> g_descriptions;

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::uint32_t trunc_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}
std::int32_t trunc_i32(double v) {
  if (v != v) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

MonitorListError classify(const std::string& text, bool capture_kit) {
  if (text.find("permission") != std::string::npos || text.find("Screen recording") != std::string::npos) {
    return {MonitorListError::Kind::PermissionDenied, {}};
  }
  if (capture_kit && text.find("No monitors") != std::string::npos) return {MonitorListError::Kind::NoMonitors, {}};
  return {MonitorListError::Kind::Other, text};
}

MonitorHandle fallback_handle(std::uint32_t id) {
  const auto st = sck::platform()->display_state(id);
  MonitorDetails d;
  d.name = fmt::format("Display #{}", st.model_number);
  d.width = trunc_u32(st.bounds.width);
  d.height = trunc_u32(st.bounds.height);
  d.x = trunc_i32(st.bounds.x);
  d.y = trunc_i32(st.bounds.y);
  d.is_primary = st.is_main;
  return MonitorHandle::from_fallback(id, std::move(d));
}

bool is_builtin_display_off(std::uint32_t id) {
  const auto st = sck::platform()->display_state(id);
  return st.is_builtin && (!st.is_active || st.is_asleep);
}

std::string join_ids(const std::vector<std::uint32_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

std::expected<RgbaFrame, ScreenCaptureError> fallback_capture(const MonitorHandle& m, bool log_miss) {
  auto p = sck::platform();
  std::uint32_t id = m.id();
  if (m.fallback_display()) {
    id = *m.fallback_display();
  } else {
    if (log_miss) log::debug(kLog, "{}: cache miss for monitor {}, re-enumerating", kFallbackName, m.id());
    auto active = p->active_display_list();
    if (!active) return std::unexpected(ScreenCaptureError{active.error()});
    if (std::find(active->begin(), active->end(), m.id()) == active->end()) {
      return std::unexpected(ScreenCaptureError{"Monitor not found"});
    }
  }
  const auto st = p->display_state(id);
  if (trunc_u32(st.bounds.width) == 0 || trunc_u32(st.bounds.height) == 0) {
    return std::unexpected(ScreenCaptureError{"Invalid monitor dimensions"});
  }
  auto img = p->window_list_image(st.bounds);
  if (!img) return std::unexpected(ScreenCaptureError{img.error()});
  const std::size_t need_row = static_cast<std::size_t>(img->width) * 4;
  if (img->width == 0 || img->height == 0 || img->bytes_per_row < need_row ||
      img->bgra.size() < img->bytes_per_row * (img->height - 1) + need_row) {
    return std::unexpected(ScreenCaptureError{"window-list image has no data or the wrong size"});
  }
  RgbaFrame f;
  f.width = img->width;
  f.height = img->height;
  f.data.resize(need_row * img->height);
  for (std::uint32_t y = 0; y < img->height; ++y) {
    const auto* s = img->bgra.data() + y * img->bytes_per_row;
    auto* d = f.data.data() + y * need_row;
    for (std::uint32_t x = 0; x < img->width; ++x, s += 4, d += 4) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = s[3];
    }
  }
  return f;
}

std::expected<RgbaFrame, ScreenCaptureError> capture_kit_capture(const MonitorHandle& m,
                                                                 const std::vector<std::uint32_t>& excluded,
                                                                 bool log_miss) {
  std::uint32_t w = 0, h = 0;
  if (m.display_record()) {
    w = m.display_record()->width;
    h = m.display_record()->height;
  } else {
    if (log_miss) log::debug(kLog, "{}: cache miss for monitor {}, re-enumerating", kCaptureKitName, m.id());
    auto list = sck::list_displays();
    if (!list) return std::unexpected(ScreenCaptureError{list.error().to_string()});
    const auto it = std::find_if(list->begin(), list->end(), [&](auto& d) { return d.id == m.id(); });
    if (it == list->end()) return std::unexpected(ScreenCaptureError{"Monitor not found"});
    w = it->width;
    h = it->height;
  }
  if (w == 0 || h == 0) return std::unexpected(ScreenCaptureError{"Invalid monitor dimensions"});
  const auto [cw, ch] = limited_capture_size(w, h, max_capture_width());
  auto f = sck::capture_display_image(m.id(), cw, ch, excluded);
  if (!f) return std::unexpected(ScreenCaptureError{f.error().to_string()});
  return std::move(*f);
}

}  // namespace

MonitorHandle MonitorHandle::from_display_record(const sck::DisplayInfo& r) {
  MonitorHandle h;
  h.display_record_ = r;
  h.details_ =
      std::make_shared<const MonitorDetails>(MonitorDetails{r.name, r.width, r.height, r.x, r.y, r.is_primary});
  h.id_ = r.id;
  h.built_by_capture_kit_ = true;
  return h;
}

MonitorHandle MonitorHandle::from_fallback(std::uint32_t id, MonitorDetails details) {
  MonitorHandle h;
  h.fallback_display_ = id;
  h.details_ = std::make_shared<const MonitorDetails>(std::move(details));
  h.id_ = id;
  h.built_by_capture_kit_ = false;
  return h;
}

MonitorHandle MonitorHandle::without_record(std::uint32_t id, MonitorDetails details, bool capture_kit) {
  MonitorHandle h;
  h.details_ = std::make_shared<const MonitorDetails>(std::move(details));
  h.id_ = id;
  h.built_by_capture_kit_ = capture_kit;
  return h;
}

std::string stable_id(std::string_view name, std::uint32_t width, std::uint32_t height, std::int32_t x,
                      std::int32_t y) {
  return fmt::format("{}_{}x{}_{},{}", name.empty() ? std::string_view("Display") : name, width, height, x, y);
}

std::string MonitorHandle::stable_id() const { return screen::stable_id(name(), width(), height(), x(), y()); }

std::string MonitorListError::to_string() const {
  std::string text = message;
  switch (kind) {
    case Kind::PermissionDenied:
      text = std::string(sck::kPermissionText);
      break;
    case Kind::NoMonitors:
      text = "No monitors found";
      break;
    case Kind::Other:
      break;
  }
  return context.empty() ? text : context + ": " + text;
}

std::string_view kind_name(MonitorListError::Kind kind) {
  switch (kind) {
    case MonitorListError::Kind::PermissionDenied:
      return "PermissionDenied";
    case MonitorListError::Kind::NoMonitors:
      return "NoMonitors";
    case MonitorListError::Kind::Other:
      return "Other";
  }
  return "Other";
}

std::pair<std::uint32_t, std::uint32_t> parse_product_version(const std::optional<std::string>& output) {
  if (!output) return {0, 0};
  // Invalid UTF-8 cannot make a digit, so replacing it changes nothing below.
  const std::string_view text = trim(*output);
  const auto dot = text.find('.');
  const auto major = parse_u32(text.substr(0, dot));
  if (!major) return {0, 0};
  std::uint32_t minor = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = text.substr(dot + 1);
    minor = parse_u32(rest.substr(0, rest.find('.'))).value_or(0);
  }
  return {*major, minor};
}

std::pair<std::uint32_t, std::uint32_t> macos_version() {
  std::lock_guard lk(g_version_mu);
  if (!g_version) {
    g_version = parse_product_version(sck::platform()->product_version_output());
    log::info("vistrel_screen::monitor::macos_version", "Detected macOS version: {}.{}", g_version->first,
              g_version->second);
  }
  return *g_version;
}

bool use_capture_kit() {
  {
    std::lock_guard lk(g_version_mu);
    if (g_use_capture_kit) return *g_use_capture_kit;
  }
  bool answer;
  if (auto o = sck::platform()->capture_kit_override()) {
    answer = *o;
  } else {
    const auto [major, minor] = macos_version();
    answer = major > 12 || (major == 12 && minor >= 3);
  }
  std::lock_guard lk(g_version_mu);
  if (!g_use_capture_kit) g_use_capture_kit = answer;
  return *g_use_capture_kit;
}

void detail::reset_backend_choice() {
  std::lock_guard lk(g_version_mu);
  g_version.reset();
  g_use_capture_kit.reset();
}

std::expected<std::vector<MonitorHandle>, MonitorListError> detail::list_monitors_unguarded() {
  const bool kit = use_capture_kit();
  std::vector<MonitorHandle> out;
  if (kit) {
    log::debug(kLog, "using ScreenCaptureKit backend (macOS 12.3+)");
    auto list = sck::list_displays();
    if (!list) return std::unexpected(classify(list.error().to_string(), true));
    if (list->empty()) return std::unexpected(MonitorListError{MonitorListError::Kind::NoMonitors, {}});
    for (const auto& d : *list) {
      if (!is_builtin_display_off(d.id)) out.push_back(MonitorHandle::from_display_record(d));
    }
  } else {
    log::info(kLog, "using CoreGraphics fallback backend (macOS < 12.3)");
    auto ids = sck::platform()->active_display_list();
    if (!ids) return std::unexpected(classify(ids.error(), false));
    if (ids->empty()) return std::unexpected(MonitorListError{MonitorListError::Kind::NoMonitors, {}});
    for (auto id : *ids) {
      if (!is_builtin_display_off(id)) out.push_back(fallback_handle(id));
    }
  }
  return out;
}

void detail::publish_monitor_descriptions(const std::vector<MonitorHandle>& monitors) {
  std::vector<std::string> d;
  for (const auto& m : monitors) d.push_back(fmt::format("Display {} ({}x{})", m.id(), m.width(), m.height()));
  std::lock_guard lk(g_desc_mu);
  g_descriptions = std::move(d);
}

std::expected<std::vector<MonitorHandle>, MonitorListError> list_monitors_detailed_blocking() {
  std::expected<std::vector<MonitorHandle>, MonitorListError> r;
  try {
    r = detail::list_monitors_unguarded();
  } catch (...) {
    return std::unexpected(MonitorListError{MonitorListError::Kind::Other, "Task panicked"});
  }
  if (r) detail::publish_monitor_descriptions(*r);
  return r;
}

std::vector<MonitorHandle> list_monitors_blocking() {
  auto r = list_monitors_detailed_blocking();
  return r ? std::move(*r) : std::vector<MonitorHandle>{};
}

std::optional<MonitorHandle> get_monitor_by_id_blocking(std::uint32_t display_id) {
  try {
    if (use_capture_kit()) {
      auto list = sck::list_displays();
      if (!list) {
        log::error(kLog, "Failed to list monitors with {}: {}", kCaptureKitName, list.error().to_string());
        return std::nullopt;
      }
      std::vector<std::uint32_t> ids;
      for (const auto& d : *list) ids.push_back(d.id);
      log::debug(kLog, "Found {} monitors with IDs: {} ({})", ids.size(), join_ids(ids), kCaptureKitName);
      for (const auto& d : *list) {
        if (d.id == display_id) return MonitorHandle::from_display_record(d);
      }
      return std::nullopt;
    }
    auto ids = sck::platform()->active_display_list();
    if (!ids) {
      log::error(kLog, "Failed to list monitors with {}: {}", kFallbackName, ids.error());
      return std::nullopt;
    }
    log::debug(kLog, "Found {} monitors with IDs: {} ({})", ids->size(), join_ids(*ids), kFallbackName);
    for (auto id : *ids) {
      if (id == display_id) return fallback_handle(id);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    log::error(kLog, "Task to get monitor by ID {} panicked: {}", display_id, e.what());
    return std::nullopt;
  }
}

std::expected<RgbaFrame, ScreenCaptureError> capture_image(const MonitorHandle& m) {
  if (use_capture_kit()) return capture_kit_capture(m, {}, true);
  return fallback_capture(m, true);
}

std::expected<RgbaFrame, ScreenCaptureError> capture_image_excluding(const MonitorHandle& m,
                                                                     const std::vector<std::uint32_t>& window_ids) {
  if (use_capture_kit()) return capture_kit_capture(m, window_ids, false);
  return std::unexpected(
      ScreenCaptureError{"capture with excluded windows is not supported on the CoreGraphics fallback path"});
}

void invalidate_shareable_content_cache() { sck::invalidate_shareable_content_cache(); }

std::uint32_t max_capture_width() { return sck::max_capture_width(); }
void set_max_capture_width(std::uint32_t width) { sck::set_max_capture_width(width); }

std::pair<std::uint32_t, std::uint32_t> limited_capture_size(std::uint32_t w, std::uint32_t h, std::uint32_t limit) {
  if (limit != 0 && limit < w) {
    h = static_cast<std::uint32_t>((static_cast<std::uint64_t>(h) * limit + w / 2) / w);
    w = limit;
  }
  if (h < 1) h = 1;
  return {w, h};
}

std::vector<std::string> monitor_descriptions() {
  std::lock_guard lk(g_desc_mu);
  return g_descriptions;
}

}  // namespace vistrel::screen
