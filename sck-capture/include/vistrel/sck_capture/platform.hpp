#pragma once
// Our own interface to the window server, shaped by what the capture layer and its later
// callers need: shareable content, screenshots, frame streams, the window list, focus and
// workspace services. Backends: X11 (XCB) and a scripted one for tests.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/sck_capture/pixel_buffer.hpp"

namespace vistrel::sck_capture {

// A platform error: its debug text carries the domain, the code and the description.
struct PlatformError {
  enum class Kind { Platform };
  std::string domain;
  std::int64_t code = 0;
  std::string message;  // the description
  Kind kind = Kind::Platform;
  std::string context;
  // "[<context>: ]Error Domain=<domain> Code=<code> \"<message>\"", or the message alone without domain and code.
  std::string to_string() const;
};
inline std::string_view kind_name(PlatformError::Kind) { return "Platform"; }
static_assert(runtime::ComponentError<PlatformError>);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// One display as the shareable content lists it (points, global coordinates).
struct ScDisplay {
  std::uint32_t display_id = 0;
  Rect frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the display services say about a display id (zeros for an unknown id).
struct DisplayState {
  std::uint64_t pixels_wide = 0;
  std::uint64_t pixels_high = 0;
  Rect bounds;
  bool is_builtin = false;
  bool is_active = true;
  bool is_asleep = false;
  bool is_main = false;
  std::uint32_t model_number = 0;
};

struct ShareableContent {
  std::vector<ScDisplay> displays;
  std::vector<std::uint32_t> window_ids;  // windows of the content, in content order
};
using ContentPtr = std::shared_ptr<const ShareableContent>;

// A delivered sample; the image buffer may be missing.
struct Sample {
  std::unique_ptr<PixelBuffer> image_buffer;
};

struct CaptureConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool shows_cursor = false;
  bool scales_to_fit = false;
  std::uint32_t frames_per_second = 0;  // streams only
};

// One value of a window dictionary: absent keys are simply not in the map.
struct DictValue;
using Dict = std::map<std::string, DictValue, std::less<>>;
struct DictValue {
  std::variant<bool, std::int64_t, double, std::string, std::shared_ptr<const Dict>> value;
};
using WindowDict = Dict;

inline constexpr std::string_view kCGWindowNumber = "kCGWindowNumber";
inline constexpr std::string_view kCGWindowLayer = "kCGWindowLayer";
inline constexpr std::string_view kCGWindowAlpha = "kCGWindowAlpha";
inline constexpr std::string_view kCGWindowOwnerPID = "kCGWindowOwnerPID";
inline constexpr std::string_view kCGWindowOwnerName = "kCGWindowOwnerName";
inline constexpr std::string_view kCGWindowName = "kCGWindowName";
inline constexpr std::string_view kCGWindowBounds = "kCGWindowBounds";
inline constexpr std::string_view kCGWindowIsOnscreen = "kCGWindowIsOnscreen";

// Typed reads; a missing key or another type gives nothing.
std::optional<std::int64_t> dict_i64(const Dict& d, std::string_view key);
std::optional<double> dict_f64(const Dict& d, std::string_view key);
std::optional<std::string> dict_string(const Dict& d, std::string_view key);
const Dict* dict_dict(const Dict& d, std::string_view key);

struct FallbackImage {  // window-list imaging of a display's bounds
  std::uint32_t width = 0, height = 0;
  std::size_t bytes_per_row = 0;
  std::vector<std::uint8_t> bgra;
};

struct FocusedWindow {
  std::int32_t pid = 0;
  std::optional<std::string> title;
};

struct RunningApplication {
  std::int32_t pid = 0;
  std::optional<std::string> name;  // the application's one name (WM_CLASS or process name on X11)
  std::optional<std::string> bundle_identifier;
  bool active = false;
};

struct Point {
  double x = 0, y = 0;
};

// One window's own properties, read for the helper programs.
struct WindowProperties {
  std::optional<std::int32_t> pid;       // _NET_WM_PID
  std::optional<std::string> title;      // _NET_WM_NAME, else WM_NAME
  std::optional<std::string> bundle_id;  // _GTK_APPLICATION_ID, else _KDE_NET_WM_DESKTOP_FILE
  bool fullscreen = false;               // _NET_WM_STATE_FULLSCREEN
  bool hidden = false;                   // _NET_WM_STATE_HIDDEN
  bool iconic = false;                   // WM_STATE Iconic
};

// A structure or property notification of one watched window.
struct WindowEvent {
  enum class Kind { Configured, Unmapped, Destroyed, TitleChanged, StateChanged };
  Kind kind = Kind::Configured;
  std::uint32_t window = 0;
};

struct WorkspaceEvent {
  enum class Kind { ApplicationActivated, ActiveSpaceChanged };
  Kind kind = Kind::ApplicationActivated;
  std::int32_t pid = 0;  // ApplicationActivated
};

// A running frame stream; stop() ends delivery and lets go of the frame callback.
class PlatformStream {
 public:
  virtual ~PlatformStream() = default;
  virtual std::expected<void, PlatformError> stop() = 0;
};

using FrameCallback = std::function<void(Sample)>;
using WorkspaceCallback = std::function<void(const WorkspaceEvent&)>;
using WindowEventCallback = std::function<void(const WindowEvent&)>;
using ReconfigurationCallback = std::function<void(std::uint32_t display_id, std::uint32_t flags)>;
inline constexpr std::uint32_t kReconfigurationBegin = 1;  // flag bit 0

// An unregistration handle; dropping it keeps the registration, reset() removes it.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::move(o.cancel_)) { o.cancel_ = nullptr; }
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      cancel_ = std::move(o.cancel_);
      o.cancel_ = nullptr;
    }
    return *this;
  }
  ~Subscription() = default;
  void reset() {
    if (cancel_) {
      auto c = std::move(cancel_);
      cancel_ = nullptr;
      c();
    }
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

class ScreenPlatform {
 public:
  virtual ~ScreenPlatform() = default;
  virtual std::string backend_name() const = 0;

  // --- shareable content and displays ---
  virtual std::expected<ContentPtr, PlatformError> get_shareable_content() = 0;
  virtual std::uint32_t online_display_count() = 0;  // a failing call counts as 0
  virtual DisplayState display_state(std::uint32_t display_id) = 0;

  // --- capture ---
  // One-shot screenshot of a display of `content`; `excluded` are windows of the content.
  virtual std::expected<Sample, PlatformError> capture_screenshot(const ShareableContent& content,
                                                                  const ScDisplay& display,
                                                                  const std::vector<std::uint32_t>& excluded,
                                                                  const CaptureConfig& config) = 0;
  // A frame stream on its own thread; `on_frame` is called once per sample from that thread.
  virtual std::expected<std::unique_ptr<PlatformStream>, PlatformError> start_stream(
      const ShareableContent& content, const ScDisplay& display, const std::vector<std::uint32_t>& excluded,
      const CaptureConfig& config, FrameCallback on_frame) = 0;

  // --- the version gate and the fallback path ---
  // Output of the product-version tool; nothing when it cannot be run.
  virtual std::optional<std::string> product_version_output() = 0;
  // A backend that knows its answer (X11: always the capture-kit path).
  virtual std::optional<bool> capture_kit_override() const { return std::nullopt; }
  virtual std::expected<std::vector<std::uint32_t>, std::string> active_display_list() = 0;
  virtual std::expected<FallbackImage, std::string> window_list_image(const Rect& bounds) = 0;

  // --- windows, focus, applications ---
  // On-screen windows front to back, desktop elements left out; nothing when the list
  // cannot be copied.
  virtual std::optional<std::vector<WindowDict>> window_list() = 0;
  virtual std::optional<FocusedWindow> focused_window() = 0;
  virtual std::optional<RunningApplication> running_application(std::int32_t pid) = 0;
  virtual std::vector<RunningApplication> running_applications() = 0;
  virtual bool preflight_capture_access() = 0;
  virtual std::optional<Point> cursor_position() = 0;

  // --- notifications (delivered on a platform thread) ---
  virtual Subscription on_workspace_event(WorkspaceCallback cb) = 0;
  virtual Subscription on_display_reconfiguration(ReconfigurationCallback cb) = 0;

  // --- what only the helper programs use; backends without them keep these defaults ---
  // Whether the window server can be reached; the error says why not.
  virtual std::expected<void, PlatformError> check_connection() { return {}; }
  // Raises the capture request once (X11 has no consent dialog: it reads one root pixel).
  virtual bool request_capture_access() { return preflight_capture_access(); }
  // The active window's id, if any.
  virtual std::optional<std::uint32_t> active_window() { return std::nullopt; }
  // A window's properties; absent when the window is gone.
  virtual std::optional<WindowProperties> window_properties(std::uint32_t) { return std::nullopt; }
  // A window's bounds exactly as window_list gives them, also while it is not viewable;
  // absent when the window is gone.
  virtual std::optional<Rect> window_bounds(std::uint32_t) { return std::nullopt; }
  // Brings the process's topmost window to the front; false when it has none.
  virtual bool activate_application(std::int32_t) { return false; }
  // Structure and property notifications of one window, delivered on the notification thread.
  virtual Subscription watch_window(std::uint32_t, WindowEventCallback) { return {}; }
};

// The process-wide platform, chosen on first use by VISTREL_SCREEN_BACKEND:
// "x11" (default) or "scripted:<file>". A scripted file that cannot be read gives a platform
// whose every call fails with the reason.
std::shared_ptr<ScreenPlatform> platform();
// Replaces the process-wide platform (tests, the probe). Returns the previous one.
std::shared_ptr<ScreenPlatform> set_platform(std::shared_ptr<ScreenPlatform> p);

// The backends.
std::shared_ptr<ScreenPlatform> make_x11_platform(std::optional<std::string> display_name = std::nullopt);
std::shared_ptr<ScreenPlatform> make_scripted_platform_from_file(const std::string& path);
// Fails every call with `why` (a backend that cannot be used).
std::shared_ptr<ScreenPlatform> make_unavailable_platform(std::string why);

}  // namespace vistrel::sck_capture
