#pragma once
// The synchronous face of the capture layer: displays, one-shot screenshots with a cached
// display/window list, and window-list entries.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/sck_capture/error.hpp"
#include "vistrel/sck_capture/pixel_buffer.hpp"
#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::sck_capture {

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;  // "Display {id}"
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t bounds_width = 0, bounds_height = 0;
  double scale_factor = 1.0;
  bool is_primary = false;
};

struct WindowEntry {
  std::uint32_t window_id = 0;
  std::string owner_name;
  std::string window_name;
};

enum class ContentRefreshReason { Empty, Expired, LastCaptureFailed, DisplayMissing, ExcludedWindowMissing, Reuse };
std::string_view content_refresh_reason_name(ContentRefreshReason r);

std::expected<std::vector<DisplayInfo>, CaptureKitError> list_displays();

// One-shot screenshot at the requested size; excluded ids that no window has are ignored.
std::expected<RgbaFrame, CaptureKitError> capture_display_image(std::uint32_t display_id, std::uint32_t width,
                                                                std::uint32_t height,
                                                                const std::vector<std::uint32_t>& excluded_window_ids);

void invalidate_shareable_content_cache();

// Fetch with the retry after wake and the permission mapping.
std::expected<ContentPtr, CaptureKitError> fetch_shareable_content_with_retry();

std::optional<WindowEntry> read_window_entry(const WindowDict& entry);

// Time used by the cache and the retry after wake; tests swap in virtual time.
struct CaptureClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep_for;
};
// Installs a clock (an empty member keeps the real one); returns the previous clock.
CaptureClock set_capture_clock(CaptureClock clock);

// Runs `fn`, turning an escaped fault into "Thread panicked: {}" / "... with unknown payload".
std::expected<void, CaptureKitError> run_guarded(const std::function<void()>& fn);

}  // namespace vistrel::sck_capture
