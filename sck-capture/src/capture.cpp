#include "vistrel/sck_capture/capture.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::sck_capture {
namespace {

constexpr std::string_view kLogCapture = "sck_capture::capture";
constexpr std::string_view kLogMonitor = "sck_capture::monitor";
constexpr std::string_view kLogTiming = "sck_capture::timing";

std::mutex g_clock_mu;
CaptureClock g_clock;

std::chrono::steady_clock::time_point clock_now() {
  std::function<std::chrono::steady_clock::time_point()> f;
  {
    std::lock_guard lk(g_clock_mu);
    f = g_clock.now;
  }
  return f ? f() : std::chrono::steady_clock::now();
}

void clock_sleep(std::chrono::milliseconds d) {
  std::function<void(std::chrono::milliseconds)> f;
  {
    std::lock_guard lk(g_clock_mu);
    f = g_clock.sleep_for;
  }
  if (f) {
    f(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

struct ShareableContentCache {
  std::mutex mu;
  ContentPtr content;
  std::vector<std::uint32_t> display_ids;
  std::vector<std::uint32_t> window_ids;
  std::chrono::steady_clock::time_point fetched_at{};
  bool last_capture_failed = false;
};

ShareableContentCache& cache() {
  static ShareableContentCache c;
  return c;
}

bool contains_id(const std::vector<std::uint32_t>& v, std::uint32_t id) {
  return std::find(v.begin(), v.end(), id) != v.end();
}

// Calls the backend inside the guard; a fault becomes the thread-failure error.
template <class F>
auto guarded(F&& f) -> std::expected<std::invoke_result_t<F>, CaptureKitError> {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(CaptureKitError::failed(fmt::format("Thread panicked: {}", e.what())));
  } catch (...) {
    return std::unexpected(CaptureKitError::failed("Thread panicked with unknown payload"));
  }
}

bool has_permission_words(const std::string& text) {
  return text.find("permission") != std::string::npos || text.find("denied") != std::string::npos ||
         text.find("-3801") != std::string::npos;
}

// One fetch with the permission mapping (used by the retry).
std::expected<ContentPtr, CaptureKitError> fetch_once_mapped(ScreenPlatform& p) {
  VISTREL_TRY(auto r, guarded([&] { return p.get_shareable_content(); }));
  if (!r) {
    const std::string text = r.error().to_string();
    if (has_permission_words(text)) return std::unexpected(CaptureKitError::permission_denied());
    return std::unexpected(CaptureKitError::failed(fmt::format("Failed to get shareable content: {}", text)));
  }
  return *r;
}

std::uint32_t truncate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}
std::int32_t truncate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

struct ContentForCapture {
  ContentPtr content;
  bool fresh = false;
};

std::expected<ContentForCapture, CaptureKitError> content_for_capture(ScreenPlatform& p, std::uint32_t display_id,
                                                                      const std::vector<std::uint32_t>& excluded) {
  auto& c = cache();
  ContentRefreshReason reason;
  {
    std::lock_guard lk(c.mu);
    const auto now = clock_now();
    if (!c.content) {
      reason = ContentRefreshReason::Empty;
    } else if (now - c.fetched_at >= std::chrono::seconds(60)) {
      reason = ContentRefreshReason::Expired;
    } else if (c.last_capture_failed) {
      reason = ContentRefreshReason::LastCaptureFailed;
    } else if (!contains_id(c.display_ids, display_id)) {
      reason = ContentRefreshReason::DisplayMissing;
    } else if (std::any_of(excluded.begin(), excluded.end(), [&](auto id) { return !contains_id(c.window_ids, id); })) {
      reason = ContentRefreshReason::ExcludedWindowMissing;
    } else {
      return ContentForCapture{c.content, false};
    }
  }
  log::debug(kLogTiming, "content refresh reason={}", content_refresh_reason_name(reason));
  VISTREL_TRY(auto r, guarded([&] { return p.get_shareable_content(); }));
  if (!r) {
    return std::unexpected(
        CaptureKitError::failed(fmt::format("Failed to get shareable content: {}", r.error().to_string())));
  }
  ContentPtr fresh = *r;
  if (!fresh) fresh = std::make_shared<ShareableContent>();
  std::vector<std::uint32_t> dids, wids;
  for (const auto& d : fresh->displays) dids.push_back(d.display_id);
  wids = fresh->window_ids;
  {
    std::lock_guard lk(c.mu);
    c.content = fresh;
    c.display_ids = std::move(dids);
    c.window_ids = std::move(wids);
    c.fetched_at = clock_now();
    c.last_capture_failed = false;
  }
  return ContentForCapture{fresh, true};
}

void record_capture_outcome(bool success) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  if (c.content) c.last_capture_failed = !success;
}

std::expected<RgbaFrame, CaptureKitError> capture_with_content(ScreenPlatform& p, const ShareableContent& content,
                                                               std::uint32_t display_id, std::uint32_t width,
                                                               std::uint32_t height,
                                                               const std::vector<std::uint32_t>& excluded) {
  const auto it = std::find_if(content.displays.begin(), content.displays.end(),
                               [&](const ScDisplay& d) { return d.display_id == display_id; });
  if (it == content.displays.end()) return std::unexpected(CaptureKitError::monitor_not_found(display_id));

  std::vector<std::uint32_t> windows;
  if (!excluded.empty()) {
    for (auto wid : content.window_ids) {
      if (contains_id(excluded, wid)) windows.push_back(wid);
    }
    if (!windows.empty()) {
      log::debug(kLogCapture, "excluding {} window(s) from display {} capture", windows.size(), it->display_id);
    }
  }
  CaptureConfig config;
  config.width = width;
  config.height = height;
  config.shows_cursor = false;
  config.scales_to_fit = false;
  log::debug(kLogCapture, "one-shot: capturing monitor {} at {}x{}", display_id, width, height);

  VISTREL_TRY(auto shot, guarded([&] { return p.capture_screenshot(content, *it, windows, config); }));
  if (!shot) {
    return std::unexpected(
        CaptureKitError::failed(fmt::format("Screenshot capture failed: {}", shot.error().to_string())));
  }
  Sample sample = std::move(*shot);
  if (!sample.image_buffer) return std::unexpected(CaptureKitError::failed("Failed to get image buffer from sample"));
  auto frame = image_buf_to_rgba(*sample.image_buffer);
  if (frame) {
    log::debug(kLogCapture, "one-shot: captured {}x{} (requested {}x{})", frame->width, frame->height, width, height);
  }
  return frame;
}

}  // namespace

std::string_view content_refresh_reason_name(ContentRefreshReason r) {
  switch (r) {
    case ContentRefreshReason::Empty:
      return "Empty";
    case ContentRefreshReason::Expired:
      return "Expired";
    case ContentRefreshReason::LastCaptureFailed:
      return "LastCaptureFailed";
    case ContentRefreshReason::DisplayMissing:
      return "DisplayMissing";
    case ContentRefreshReason::ExcludedWindowMissing:
      return "ExcludedWindowMissing";
    case ContentRefreshReason::Reuse:
      return "Reuse";
  }
  return "Reuse";
}

CaptureClock set_capture_clock(CaptureClock clock) {
  std::lock_guard lk(g_clock_mu);
  return std::exchange(g_clock, std::move(clock));
}

std::expected<void, CaptureKitError> run_guarded(const std::function<void()>& fn) {
  VISTREL_TRY_VOID(guarded([&] {
    fn();
    return 0;
  }));
  return {};
}

std::expected<ContentPtr, CaptureKitError> fetch_shareable_content_with_retry() {
  auto p = platform();
  auto first = fetch_once_mapped(*p);
  if (!first) return first;
  if (*first && !(*first)->displays.empty()) return first;

  auto online = guarded([&] { return p->online_display_count(); });
  const std::uint32_t cg_count = online ? *online : 0;
  if (cg_count == 0) return first;
  log::debug(kLogCapture, "SCK returned 0 displays but CG sees {} — retrying after wake", cg_count);
  for (const int delay : {200, 500, 1000, 2000, 3000}) {
    clock_sleep(std::chrono::milliseconds(delay));
    auto again = fetch_once_mapped(*p);
    if (!again) return again;
    if (*again && !(*again)->displays.empty()) {
      log::debug(kLogCapture, "SCK recovered after {}ms delay", delay);
      return again;
    }
  }
  log::debug(kLogCapture, "SCK still empty after retries, returning empty content");
  return fetch_once_mapped(*p);
}

std::expected<std::vector<DisplayInfo>, CaptureKitError> list_displays() {
  VISTREL_TRY(auto content, fetch_shareable_content_with_retry());
  const ContentPtr c = content;
  if (!c || c->displays.empty()) return std::unexpected(CaptureKitError::no_monitors());
  auto p = platform();

  std::size_t primary = 0;
  for (std::size_t i = 0; i < c->displays.size(); ++i) {
    if (c->displays[i].frame.x == 0.0 && c->displays[i].frame.y == 0.0) {
      primary = i;
      break;
    }
  }
  std::vector<DisplayInfo> out;
  out.reserve(c->displays.size());
  for (std::size_t i = 0; i < c->displays.size(); ++i) {
    const ScDisplay& d = c->displays[i];
    VISTREL_TRY(auto st, guarded([&] { return p->display_state(d.display_id); }));
    DisplayInfo info;
    info.id = d.display_id;
    info.name = fmt::format("Display {}", d.display_id);
    info.x = truncate_i32(d.frame.x);
    info.y = truncate_i32(d.frame.y);
    info.width = d.width;
    info.height = d.height;
    info.bounds_width = truncate_u32(st.bounds.width);
    info.bounds_height = truncate_u32(st.bounds.height);
    if (d.width == 0 || d.height == 0) {
      info.scale_factor = 1.0;
    } else {
      const double s =
          (static_cast<double>(st.pixels_wide) / d.width + static_cast<double>(st.pixels_high) / d.height) / 2.0;
      info.scale_factor = std::max(s, 1.0);
    }
    info.is_primary = i == primary;
    log::debug(kLogMonitor, "Display {} dimensions - SCK: {}x{}, CGPixels: {}x{}, CGBounds: {}x{}, using: {}x{}",
               d.display_id, d.width, d.height, st.pixels_wide, st.pixels_high, info.bounds_width, info.bounds_height,
               d.width, d.height);
    out.push_back(std::move(info));
  }
  return out;
}

std::expected<RgbaFrame, CaptureKitError> capture_display_image(std::uint32_t display_id, std::uint32_t width,
                                                                std::uint32_t height,
                                                                const std::vector<std::uint32_t>& excluded_window_ids) {
  const std::vector<std::uint32_t> excluded = excluded_window_ids;
  auto p = platform();
  const auto start = clock_now();
  VISTREL_TRY(auto got, content_for_capture(*p, display_id, excluded));
  auto result = capture_with_content(*p, *got.content, display_id, width, height, excluded);
  record_capture_outcome(result.has_value());
  if (!result && !got.fresh) {
    log::debug(kLogCapture,
               "one-shot: capture with a cached display/window list failed for monitor {}; retrying with a fresh one",
               display_id);
    VISTREL_TRY(got, content_for_capture(*p, display_id, excluded));
    result = capture_with_content(*p, *got.content, display_id, width, height, excluded);
    record_capture_outcome(result.has_value());
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_now() - start).count();
  log::debug(kLogTiming, "capture display={} path={} ok={} ms={}", display_id, "oneshot", result.has_value(), ms);
  return result;
}

void invalidate_shareable_content_cache() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.content.reset();
  c.display_ids.clear();
  c.window_ids.clear();
  c.last_capture_failed = false;
}

std::optional<WindowEntry> read_window_entry(const WindowDict& entry) {
  const auto number = dict_i64(entry, kCGWindowNumber);
  if (!number || *number < 0 || *number > 4294967295LL) return std::nullopt;
  WindowEntry e;
  e.window_id = static_cast<std::uint32_t>(*number);
  e.owner_name = dict_string(entry, kCGWindowOwnerName).value_or("");
  e.window_name = dict_string(entry, kCGWindowName).value_or("");
  return e;
}

}  // namespace vistrel::sck_capture
