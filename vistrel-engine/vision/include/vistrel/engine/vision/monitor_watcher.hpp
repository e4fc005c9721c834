#pragma once
// The monitor watcher: one long-lived task that keeps screen recording in step with the
// machine. Each pass, in order of precedence: protected content in front, the work-hours
// schedule, whether the vision manager runs at all, screen-recording permission, and which
// displays are connected. It stops and starts the manager or single displays, pauses and
// resumes audio, reports permission changes and publishes "monitor_topology_changed".
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/vision/manager.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine {

inline constexpr runtime::Duration WATCHER_DRM_DELAY = std::chrono::seconds(2);
inline constexpr runtime::Duration WATCHER_RESUME_DELAY = std::chrono::seconds(2);
inline constexpr runtime::Duration WATCHER_SCHEDULE_DELAY = std::chrono::seconds(30);
inline constexpr runtime::Duration WATCHER_UNLOCK_WAIT = std::chrono::seconds(5);
inline constexpr runtime::Duration WATCHER_PERMISSION_DELAY = std::chrono::seconds(30);
inline constexpr runtime::Duration WATCHER_LIST_ERROR_DELAY = std::chrono::seconds(5);
inline constexpr runtime::Duration WATCHER_BACKSTOP = std::chrono::seconds(60);
inline constexpr runtime::Duration WATCHER_POLL_WITHOUT_CALLBACK = std::chrono::seconds(5);

inline constexpr std::string_view TOPOLOGY_EVENT = "monitor_topology_changed";

// The audio manager's operations the watcher uses; the error text on failure.
struct AudioControl {
  using Op = std::function<boost::asio::awaitable<std::expected<void, std::string>>()>;
  Op start;                    // audio_manager_start
  Op stop;                     // audio_manager_stop
  Op pause_output_for_drm;     // pause_output_devices_for_drm
  Op resume_output_after_drm;  // resume_output_devices_after_drm
};

// Reports a permission state: kind ("screen_recording"), granted, and the reason of a loss.
using PermissionCheckFn = std::function<void(std::string_view kind, bool granted, std::optional<std::string> reason)>;

struct MonitorWatcherDeps {
  std::optional<AudioControl> audio_manager;  // absent: every audio step is skipped
  PermissionCheckFn permission_check;         // absent: permission changes are only logged
  std::function<bool()> drm_recheck;          // blocking; empty: drm_pause_recheck()
  MonitorSource monitors;                     // empty members: the manager's source
};

// The watcher body; runs until aborted.
boost::asio::awaitable<void> monitor_watcher_task(std::shared_ptr<VisionManager> vision_manager,
                                                  MonitorWatcherDeps deps);

// The one watcher of the process.
struct MonitorWatcherSlot {
  std::mutex mu;
  std::optional<runtime::JoinHandle<void>> handle;
};
inline MonitorWatcherSlot MONITOR_WATCHER;

// Replaces a running watcher with a new one spawned on the current runtime.
std::expected<void, VisionError> start_monitor_watcher(std::shared_ptr<VisionManager> vision_manager,
                                                       MonitorWatcherDeps deps = {});
void stop_monitor_watcher();

// The start-up sequence: the manager's first start (its failure is logged; the watcher
// retries), then the watcher.
boost::asio::awaitable<void> start_vision_and_watcher(std::shared_ptr<VisionManager> vision_manager,
                                                      MonitorWatcherDeps deps = {});

}  // namespace vistrel::engine
