#pragma once
// The owner of screen recording: one capture task and one HD recorder task per recorded
// display, the allow list that picks the displays, the reaping of capture tasks that ended on
// their own, and the channels that feed the capture loops (triggers, frame linker).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "vistrel/core/language.hpp"
#include "vistrel/engine/capture/capture_gate.hpp"
#include "vistrel/engine/capture/event_driven_capture.hpp"
#include "vistrel/engine/vision/focus_aware_controller.hpp"
#include "vistrel/engine/vision/hd_recorder.hpp"
#include "vistrel/engine/vision/high_fps_controller.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/watch.hpp"
#include "vistrel/screen/monitor.hpp"

namespace vistrel::settings {
struct RecordingSettings;
}
namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine {

inline constexpr std::size_t TRIGGER_CHANNEL_CAPACITY = 4096;
inline constexpr runtime::Duration CAPTURE_ABORT_WAIT = std::chrono::seconds(3);
inline constexpr runtime::Duration STOP_SETTLE = std::chrono::milliseconds(500);

struct VisionManagerConfig {
  std::optional<std::uint64_t> idle_capture_interval_ms;
  std::optional<std::uint64_t> visual_check_interval_ms;
  std::optional<double> visual_change_threshold;
  std::optional<std::uint64_t> min_capture_interval_ms;
  std::string output_path;
  std::vector<std::string> monitor_ids;
  bool use_all_monitors = false;
  std::string video_quality;
  std::vector<std::string> ignored_windows, included_windows, ignored_urls;
  std::vector<core::Language> languages;
  std::optional<bool> capture_on_keystroke;  // set to on when the manager is built
  std::optional<bool> capture_on_clipboard;  // unset counts as on
  bool pause_on_drm_content = false;
  bool use_pii_removal = false;
  bool ignore_incognito_windows = true;
};

// The manager's copy of the recording settings; languages that do not parse are left out.
VisionManagerConfig vision_manager_config(const settings::RecordingSettings& s, std::string output_path);

// Preset quality and maximum capture width of a `video_quality` value.
std::uint8_t preset_quality(std::string_view video_quality);
std::uint32_t preset_max_width(std::string_view video_quality);
// The snapshot quality: the preset, lowered to the power profile's when that is smaller, in 1..100.
std::uint8_t snapshot_quality_for(std::string_view video_quality, std::optional<std::uint8_t> profile_quality);

// `["a", "b"]`
std::string quoted_list(const std::vector<std::string>& items);
// Everything after the first underscore (the whole text without one).
std::string_view stable_id_tail(std::string_view text);

enum class VisionManagerStatus : std::uint8_t { Stopped = 0, Running = 1, Stopping = 2 };
std::string_view status_name(VisionManagerStatus s);

enum class VisionErrorKind : std::uint8_t {
  no_monitor,         // no display matched the allowed list
  monitor_not_found,  // the display asked for is not connected
  capture_refused,    // the capture settings of a display were refused
};
std::string_view kind_name(VisionErrorKind kind) noexcept;

struct VisionError {
  VisionErrorKind kind = VisionErrorKind::monitor_not_found;
  std::string context;  // what was being done, when a caller adds it
  std::string message;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<VisionError>);

// Where the displays come from; empty members use the screen layer.
struct MonitorSource {
  std::function<boost::asio::awaitable<std::expected<std::vector<screen::MonitorHandle>, screen::MonitorListError>>()>
      list;
  std::function<boost::asio::awaitable<std::optional<screen::MonitorHandle>>(std::uint32_t)> get_by_id;
};

using HdRecorderTaskFn = std::function<boost::asio::awaitable<void>(HdRecorderInputs)>;
using CaptureTaskFn = std::function<boost::asio::awaitable<void>(CaptureLoopInputs)>;

// Collaborators; empty members take the real ones.
struct VisionManagerDeps {
  MonitorSource monitors;
  CaptureTaskFn capture_task;                      // run_capture_task
  HdRecorderTaskFn hd_recorder;                    // hd_recorder_loop
  TreeWalkFn walk;                                 // the accessibility platform's walker
  capture::PasswordPass remove_passwords;          // the core password pass
  std::shared_ptr<FocusTracker> focus_tracker;     // start_focus_tracker()
  std::function<void()> invalidate_content_cache;  // the screen layer's
  std::shared_ptr<screen::VisionPipelineMetrics> metrics;
  std::shared_ptr<std::atomic<std::uint64_t>> user_activity_ms;  // the UI recorder's last input
  std::shared_ptr<a11y::TreeWalkerMetrics> walk_metrics;         // one for all displays; empty: not counted
};

class VisionManager : public std::enable_shared_from_this<VisionManager> {
 public:
  // Builds the channels, starts the frame linker and the focus tracking. Call on a runtime thread.
  static std::shared_ptr<VisionManager> create(VisionManagerConfig config, std::shared_ptr<db::DatabaseManager> db,
                                               VisionManagerDeps deps = {});
  ~VisionManager();
  VisionManager(const VisionManager&) = delete;
  VisionManager& operator=(const VisionManager&) = delete;

  // Builder steps, before the manager is shared.
  VisionManager& with_hot_frame_cache(std::shared_ptr<HotFrameCache> cache);
  VisionManager& with_power_profile(runtime::watch::Receiver<PowerProfile> profile);
  VisionManager& with_hd_controller(std::shared_ptr<HighFpsController> controller);

  boost::asio::awaitable<std::expected<void, VisionError>> start();
  boost::asio::awaitable<std::expected<void, VisionError>> stop();
  boost::asio::awaitable<std::expected<void, VisionError>> shutdown();
  VisionManagerStatus status() const;
  boost::asio::awaitable<std::expected<void, VisionError>> start_monitor(std::uint32_t monitor_id);
  boost::asio::awaitable<std::expected<void, VisionError>> stop_monitor(std::uint32_t monitor_id);
  // The displays that still have a capture task, after reaping the ones that ended.
  boost::asio::awaitable<std::vector<std::uint32_t>> active_monitor_ids();
  bool is_monitor_allowed(const screen::MonitorHandle& monitor) const;
  // The allow list alone, as if no fallback were on.
  bool allow_list_accepts(const screen::MonitorHandle& monitor) const;
  // While the stale allow-list fallback is on and a listed display passes the allow list again:
  // ends the fallback and stops the listed displays the list rejects; answers the stopped ids.
  boost::asio::awaitable<std::vector<std::uint32_t>> end_fallback_if_matched(
      const std::vector<screen::MonitorHandle>& listed);

  runtime::broadcast::Sender<TriggerMessage> trigger_sender() const { return trigger_tx_; }
  FrameLinkerSender frame_linker_sender() const { return frame_linker_tx_; }
  const VisionManagerConfig& config() const { return config_; }
  const MonitorSource& monitor_source() const { return monitors_; }
  bool allowlist_fallback_active() const { return allowlist_fallback_active_->load(); }
  bool has_hd_task(std::uint32_t monitor_id) const;
  std::shared_ptr<FocusAwareController> focus_controller() const { return focus_controller_; }

 private:
  VisionManager(VisionManagerConfig config, std::shared_ptr<db::DatabaseManager> db, VisionManagerDeps deps);
  void set_status(VisionManagerStatus s);
  template <class T>
  runtime::JoinHandle<void> spawn_task(std::string name, boost::asio::awaitable<T> body);
  std::size_t capture_task_count() const;

  VisionManagerConfig config_;
  std::shared_ptr<db::DatabaseManager> db_;
  VisionManagerDeps deps_;
  MonitorSource monitors_;
  runtime::Handle runtime_;
  std::shared_ptr<screen::VisionPipelineMetrics> metrics_;

  mutable std::shared_mutex status_mu_;
  VisionManagerStatus status_ = VisionManagerStatus::Stopped;
  mutable std::mutex tasks_mu_;
  std::map<std::uint32_t, runtime::JoinHandle<void>> capture_tasks_;
  std::map<std::uint32_t, runtime::JoinHandle<void>> hd_tasks_;
  std::shared_ptr<std::atomic<bool>> allowlist_fallback_active_ = std::make_shared<std::atomic<bool>>(false);

  std::shared_ptr<std::atomic<bool>> frame_linker_stop_ = std::make_shared<std::atomic<bool>>(false);
  runtime::broadcast::Sender<TriggerMessage> trigger_tx_;
  FrameLinkerSender frame_linker_tx_;
  std::shared_ptr<FocusAwareController> focus_controller_;
  std::shared_ptr<HotFrameCache> hot_frame_cache_;
  std::optional<runtime::watch::Receiver<PowerProfile>> power_profile_;
  std::shared_ptr<HighFpsController> hd_controller_;
};

}  // namespace vistrel::engine
