#pragma once
// What the focus watcher needs of the window system: the frontmost application, one observer of
// an application's window notifications, the attributes of a window element, the on-screen
// window list and activation. Backends: X11 (over the screen layer) and a scripted one.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::focus_watcher {

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// An opaque window element of the backend (X11: the client's XID).
using WindowRef = std::uint64_t;

struct AppInfo {
  std::optional<std::string> name;
  std::optional<std::string> bundle_id;
};

// Each member is absent when it cannot be read as its type.
struct WindowAttributes {
  std::optional<std::string> title;
  std::optional<std::string> document;
  std::optional<bool> fullscreen;
  std::optional<bool> minimized;
};

inline constexpr std::string_view kFocusedWindowChanged = "AXFocusedWindowChanged";
inline constexpr std::string_view kMainWindowChanged = "AXMainWindowChanged";
inline constexpr std::string_view kWindowMiniaturized = "AXWindowMiniaturized";
inline constexpr std::string_view kElementDestroyed = "AXUIElementDestroyed";
inline constexpr std::string_view kTitleChanged = "AXTitleChanged";
inline constexpr std::string_view kMoved = "AXMoved";
inline constexpr std::string_view kResized = "AXResized";

struct Notification {
  enum class Kind { ApplicationActivated, ActiveSpaceChanged, Accessibility };
  Kind kind = Kind::ApplicationActivated;
  std::int32_t pid = 0;        // ApplicationActivated
  std::uint64_t observer = 0;  // Accessibility: the id of the observer that delivered it
  std::string name;            // Accessibility
};
// Called on a backend thread.
using NotificationSink = std::function<void(Notification)>;

// The observer of one application. Destroying it stops its deliveries.
class AppObserver {
 public:
  virtual ~AppObserver() = default;
  virtual std::uint64_t id() const = 0;
  // `element` absent: the application element.
  virtual void add_notification(std::optional<WindowRef> element, std::string_view name) = 0;
  virtual void remove_notification(std::optional<WindowRef> element, std::string_view name) = 0;
};

class FocusPlatform {
 public:
  virtual ~FocusPlatform() = default;
  // Whether the window system may be used; the error names why not.
  virtual std::expected<void, std::string> check_trust() = 0;
  virtual std::int32_t parent_pid() = 0;
  // Starts the workspace notifications (activation, active-space change) into `sink`; the
  // same sink receives every observer's notifications.
  virtual void start_notifications(NotificationSink sink) = 0;
  virtual std::optional<std::int32_t> frontmost_application() = 0;
  virtual std::optional<AppInfo> running_application(std::int32_t pid) = 0;
  // Null when no observer can be created for the process.
  virtual std::unique_ptr<AppObserver> create_observer(std::int32_t pid) = 0;
  // The application's focused window element, if any.
  virtual std::optional<WindowRef> focused_window(std::int32_t pid) = 0;
  // The window id of an element; absent when it has none (0 counts as none).
  virtual std::optional<std::uint32_t> window_id(WindowRef window) = 0;
  virtual std::optional<Frame> frame_of(WindowRef window) = 0;
  virtual WindowAttributes attributes(WindowRef window) = 0;
  // On-screen windows front to back; absent when the list cannot be read.
  virtual std::optional<std::vector<sck_capture::WindowDict>> window_list() = 0;
  // Brings the application with that pid to the front; nothing when there is none.
  virtual void activate(std::int32_t pid) = 0;
};

}  // namespace vistrel::focus_watcher
