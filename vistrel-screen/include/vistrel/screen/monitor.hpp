#pragma once
// The screen layer's view of the displays: the backend choice, display lists, lookups and
// whole-display captures. Blocking; monitor_async.hpp runs them on the blocking pool.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/sck_capture/capture.hpp"
#include "vistrel/sck_capture/pixel_buffer.hpp"

namespace vistrel::screen {

using sck_capture::RgbaFrame;

struct MonitorDetails {
  std::string name;
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool is_primary = false;
};

// One display as handed out; copies share the details.
class MonitorHandle {
 public:
  static MonitorHandle from_display_record(const sck_capture::DisplayInfo& record);
  static MonitorHandle from_fallback(std::uint32_t display_id, MonitorDetails details);
  // A handle without a cached record (it re-enumerates when captured).
  static MonitorHandle without_record(std::uint32_t display_id, MonitorDetails details, bool capture_kit);

  std::uint32_t id() const { return id_; }
  const std::string& name() const { return details_->name; }
  std::uint32_t width() const { return details_->width; }
  std::uint32_t height() const { return details_->height; }
  std::int32_t x() const { return details_->x; }
  std::int32_t y() const { return details_->y; }
  bool is_primary() const { return details_->is_primary; }
  const MonitorDetails& details() const { return *details_; }
  const std::optional<sck_capture::DisplayInfo>& display_record() const { return display_record_; }
  std::optional<std::uint32_t> fallback_display() const { return fallback_display_; }
  bool built_by_capture_kit() const { return built_by_capture_kit_; }

  // "{name or Display}_{w}x{h}_{x},{y}".
  std::string stable_id() const;

 private:
  std::optional<sck_capture::DisplayInfo> display_record_;
  std::optional<std::uint32_t> fallback_display_;
  std::shared_ptr<const MonitorDetails> details_;
  std::uint32_t id_ = 0;
  bool built_by_capture_kit_ = true;
};

std::string stable_id(std::string_view name, std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y);

struct MonitorListError {
  enum class Kind { PermissionDenied, NoMonitors, Other };
  Kind kind = Kind::Other;
  std::string message;  // the Other text
  std::string context;
  // "[<context>: ]" and the permission text, "No monitors found" or the message.
  std::string to_string() const;
};
std::string_view kind_name(MonitorListError::Kind kind);
static_assert(runtime::ComponentError<MonitorListError>);

// What the screen layer's capture reports: a message.
struct ScreenCaptureError {
  enum class Kind { Capture };
  std::string message;
  Kind kind = Kind::Capture;
  std::string context;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
inline std::string_view kind_name(ScreenCaptureError::Kind) { return "capture"; }
static_assert(runtime::ComponentError<ScreenCaptureError>);

// (major, minor) of the platform's product version; (0, 0) when it cannot be told.
std::pair<std::uint32_t, std::uint32_t> parse_product_version(const std::optional<std::string>& output);
std::pair<std::uint32_t, std::uint32_t> macos_version();  // computed once per process
bool use_capture_kit();

std::expected<std::vector<MonitorHandle>, MonitorListError> list_monitors_detailed_blocking();
std::vector<MonitorHandle> list_monitors_blocking();
std::optional<MonitorHandle> get_monitor_by_id_blocking(std::uint32_t display_id);

std::expected<RgbaFrame, ScreenCaptureError> capture_image(const MonitorHandle& monitor);
std::expected<RgbaFrame, ScreenCaptureError> capture_image_excluding(const MonitorHandle& monitor,
                                                                     const std::vector<std::uint32_t>& window_ids);

void invalidate_shareable_content_cache();

// The process-wide capture width limit (0 = none).
std::uint32_t max_capture_width();
void set_max_capture_width(std::uint32_t width);
// (width, height) a capture is requested at under `limit`.
std::pair<std::uint32_t, std::uint32_t> limited_capture_size(std::uint32_t width, std::uint32_t height,
                                                             std::uint32_t limit);

// "Display {id} ({w}x{h})" for each display of the last successful detailed list.
std::vector<std::string> monitor_descriptions();

namespace detail {
// Forgets the backend choice so that the next use_capture_kit asks the platform again (tests).
void reset_backend_choice();
// The list body, without the task's fault guard.
std::expected<std::vector<MonitorHandle>, MonitorListError> list_monitors_unguarded();
void publish_monitor_descriptions(const std::vector<MonitorHandle>& monitors);
}  // namespace detail

}  // namespace vistrel::screen
