#pragma once
// Our own accessibility interface, in the terms its callers use ("AXRole", "AXFocusedWindow",
// "AXLineForIndex" ...). Backends: AT-SPI2 over D-Bus and a scripted one for tests.
//
// Reads never fail: an attribute that is missing, of another type, or that timed out is absent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/a11y/error.hpp"

namespace vistrel::runtime {
class Clock;
}

namespace vistrel::a11y {

// Status codes of failed calls, with the platform's numbering (logged as numbers).
enum class AxStatus : std::int32_t {
  Success = 0,
  Failure = -25200,
  IllegalArgument = -25201,
  InvalidUIElement = -25202,
  CannotComplete = -25204,
  AttributeUnsupported = -25205,
  NotImplemented = -25208,
  ApiDisabled = -25211,
  NoValue = -25212,
  ParameterizedAttributeUnsupported = -25213,
};

struct AxPoint {
  double x = 0, y = 0;
};
struct AxSize {
  double width = 0, height = 0;
};
struct AxRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Backend-owned state behind an element handle.
class AxElementData {
 public:
  virtual ~AxElementData() = default;
};

// A handle to one element; cheap to copy. An empty handle stands for no element.
class AxElement {
 public:
  AxElement() = default;
  AxElement(std::shared_ptr<const AxElementData> data, std::int32_t pid) : data_(std::move(data)), pid_(pid) {}

  std::int32_t pid() const { return pid_; }
  explicit operator bool() const { return data_ != nullptr; }
  const AxElementData* data() const { return data_.get(); }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(data_.get());
  }
  friend bool operator==(const AxElement& a, const AxElement& b) { return a.data_ == b.data_; }

 private:
  std::shared_ptr<const AxElementData> data_;
  std::int32_t pid_ = 0;
};

struct AxRunningApp {
  std::int32_t pid = 0;
  std::optional<std::string> name;  // the screen layer's name of the application
  bool active = false;
};

// Called on the observing thread from inside `run_for`.
using AxNotificationCallback = std::function<void(const AxElement& element, std::string_view notification)>;

// Notifications of one process, delivered while the owner services them with run_for.
class AxObserver {
 public:
  virtual ~AxObserver() = default;
  virtual std::int32_t pid() const = 0;
  // Results are not checked by callers; false when the name is not supported.
  virtual bool add_notification(const AxElement& element, std::string_view notification) = 0;
  virtual bool remove_notification(const AxElement& element, std::string_view notification) = 0;
  // Delivers pending notifications for at most `timeout`, on the calling thread.
  virtual void run_for(std::chrono::nanoseconds timeout) = 0;
};

class AxPlatform {
 public:
  virtual ~AxPlatform() = default;
  virtual std::string backend_name() const = 0;

  // Whether this process may use the interface; `prompt` asks the user where a platform can.
  virtual bool is_trusted(bool prompt) = 0;
  virtual AxElement system_wide() = 0;
  virtual AxElement application(std::int32_t pid) = 0;
  // The deepest element under a point in global screen points, through `root` (an application
  // or the system-wide element).
  virtual std::optional<AxElement> element_at(const AxElement& root, double x, double y) = 0;
  virtual std::vector<AxRunningApp> running_applications() = 0;
  virtual std::optional<AxRunningApp> running_application(std::int32_t pid) = 0;

  virtual std::optional<std::string> read_string(const AxElement& e, std::string_view attribute) = 0;
  virtual std::optional<bool> read_bool(const AxElement& e, std::string_view attribute) = 0;
  virtual std::optional<AxElement> read_element(const AxElement& e, std::string_view attribute) = 0;
  virtual std::optional<std::vector<AxElement>> read_list(const AxElement& e, std::string_view attribute) = 0;
  virtual std::optional<AxPoint> read_point(const AxElement& e, std::string_view attribute) = 0;
  virtual std::optional<AxSize> read_size(const AxElement& e, std::string_view attribute) = 0;
  virtual AxStatus set_bool(const AxElement& e, std::string_view attribute, bool value) = 0;
  // Limits every later call on `e` (on an application element: on all its elements).
  virtual void set_messaging_timeout(const AxElement& e, float seconds) = 0;

  // "AXLineForIndex" / "AXBoundsForRange"; offsets in UTF-16 code units.
  virtual std::expected<std::int64_t, AxStatus> line_for_index(const AxElement& e, std::int64_t index) = 0;
  virtual std::expected<AxRect, AxStatus> bounds_for_range(const AxElement& e, std::int64_t start,
                                                           std::int64_t length) = 0;
  // The window server's id of a window element; 0 for none.
  virtual std::uint32_t window_id(const AxElement& e) = 0;

  virtual A11yResult<std::unique_ptr<AxObserver>> create_observer(std::int32_t pid, AxNotificationCallback cb) = 0;
};

// Backend selection by VISTREL_A11Y_BACKEND: "atspi" (default) or "scripted:<file>".
// A bad setting or fixture is an error naming it; no backend is made then.
A11yResult<std::shared_ptr<AxPlatform>> make_platform_from_env(std::shared_ptr<runtime::Clock> clock);
A11yResult<std::shared_ptr<AxPlatform>> make_platform(std::string_view spec, std::shared_ptr<runtime::Clock> clock);
// A backend whose reads are all absent and which knows no application (walks give NotFound).
std::shared_ptr<AxPlatform> make_unavailable_platform();

// The engine's process-wide backend, chosen on first use from the environment; when that fails
// it logs "accessibility backend: {}" at error level and uses the unavailable one.
std::shared_ptr<AxPlatform> platform();
std::shared_ptr<AxPlatform> set_platform(std::shared_ptr<AxPlatform> p);

// Sleeps on `clock`: a virtual clock is advanced, the real one is slept on.
void sleep_on(runtime::Clock& clock, std::chrono::nanoseconds d);

}  // namespace vistrel::a11y
