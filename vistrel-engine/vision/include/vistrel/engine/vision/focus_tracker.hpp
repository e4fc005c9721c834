#pragma once
// Which monitor the user works on: the one under the cursor, sampled when the frontmost
// application or the desktop changes, every 5 s as a safety net and once at start. Every change
// is announced on a 16-slot broadcast channel.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "vistrel/engine/capture/event_driven_capture.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::engine {

// "MonitorIdentity { id: 1, stable_id: Some(\"...\") }"
std::string debug_text(const MonitorIdentity& m);

// A focus announcement: the monitor under the cursor, or none.
using FocusAnnouncement = std::optional<MonitorIdentity>;
inline constexpr std::size_t FOCUS_CHANNEL_CAPACITY = 16;

class FocusTracker {
 public:
  virtual ~FocusTracker() = default;
  virtual std::optional<MonitorIdentity> current_focus() const = 0;
  virtual runtime::broadcast::Receiver<FocusAnnouncement> subscribe() = 0;
  virtual void stop() = 0;
};

// One monitor as evaluate_focus sees it (points, global coordinates).
struct FocusMonitor {
  std::uint32_t id = 0;
  std::string stable_id;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// The first monitor whose rectangle holds the point (left/top inside, right/bottom outside).
std::optional<std::size_t> monitor_under_cursor(const std::vector<FocusMonitor>& monitors, sck_capture::Point cursor);

// The platform facilities the real tracker samples; empty members take the screen layer's.
struct FocusTrackerDeps {
  std::function<std::optional<sck_capture::Point>()> cursor;
  std::function<std::vector<FocusMonitor>()> list_monitors;  // blocking; an empty list on failure
  // Registers a callback for application-activation and space-change notifications.
  std::function<sck_capture::Subscription(std::function<void()>)> on_workspace_change;
  runtime::Duration poll_period = std::chrono::seconds(5);
};

class NullFocusTracker final : public FocusTracker {
 public:
  NullFocusTracker();
  std::optional<MonitorIdentity> current_focus() const override { return std::nullopt; }
  runtime::broadcast::Receiver<FocusAnnouncement> subscribe() override { return tx_.subscribe(); }
  void stop() override {}

 private:
  runtime::broadcast::Sender<FocusAnnouncement> tx_;
};

// The real tracker: a "vistrel-focus-tracker" thread runs the evaluations of workspace
// notifications; the safety-net poll and the first evaluation run on the async runtime.
class PlatformFocusTracker final : public FocusTracker {
 public:
  struct State;
  ~PlatformFocusTracker() override;
  std::optional<MonitorIdentity> current_focus() const override;
  runtime::broadcast::Receiver<FocusAnnouncement> subscribe() override;
  void stop() override;
  // One sample with the given monitors (the cursor comes from the deps).
  void evaluate_focus(const std::vector<FocusMonitor>& monitors);

  // Fails (with the reason) without a current runtime or when the thread cannot start.
  static std::expected<std::shared_ptr<PlatformFocusTracker>, std::string> start(FocusTrackerDeps deps);

 private:
  explicit PlatformFocusTracker(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// The real tracker, or the null one (with a warning) when it cannot start.
std::shared_ptr<FocusTracker> start_focus_tracker(FocusTrackerDeps deps = {});

}  // namespace vistrel::engine
