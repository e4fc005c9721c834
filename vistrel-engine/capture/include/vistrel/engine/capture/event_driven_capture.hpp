#pragma once
// The capture loop of one monitor: start-up capture, trigger intake, switch hold, visual and
// idle checks, focus, pause, power profile and HD overrides, debounce, DRM pre-check, back-off.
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

#include "vistrel/engine/capture/capture_gate.hpp"
#include "vistrel/engine/capture/capture_trigger.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/watch.hpp"
#include "vistrel/screen/metrics.hpp"

namespace vistrel::engine {

struct EventDrivenCaptureConfig {
  std::uint64_t min_capture_interval_ms = 200;
  std::uint64_t idle_capture_interval_ms = 30000;
  std::uint64_t visual_check_interval_ms = 3000;  // 0: no visual checks for the loop's life
  double visual_change_threshold = 0.05;
  std::uint8_t snapshot_quality = 80;
  bool enabled = true;
  bool capture_on_keystroke = true;
  bool capture_on_clipboard = true;
};

// --- collaborators of capture management, narrowed to what the loop calls ---

enum class FocusState { Focused, Recent, Dormant };

struct MonitorIdentity {
  std::uint32_t id = 0;
  std::optional<std::string> stable_id;  // none: the display has no stable description
  friend bool operator==(const MonitorIdentity&, const MonitorIdentity&) = default;
};

class FocusSource {
 public:
  virtual ~FocusSource() = default;
  virtual FocusState focus_state(const MonitorIdentity& monitor) = 0;
  // Woken when a dormant monitor should look again.
  virtual std::shared_ptr<runtime::Notify> monitor_notify(std::uint32_t monitor_id) = 0;
};
// Every monitor focused (no focus tracking).
std::shared_ptr<FocusSource> always_focused();

struct HdSession {
  bool active = false;
  std::uint64_t interval_ms = 0;
};
class HdSessionSource {
 public:
  virtual ~HdSessionSource() = default;
  // The HD session as the loop needs it (HighFpsController maps its status onto this).
  virtual HdSession hd_session() = 0;
};

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual boost::asio::awaitable<void> push_frame(std::string device_name, PairedCaptureResult frame,
                                                  CaptureTrigger trigger) = 0;
};

enum class DropReason { Drm, Paused, Lagged, CaptureError, Superseded, Other };
std::string_view drop_reason_name(DropReason r);

// Name a message before a co_await'ed send: GCC 12 destroys aggregate temporaries there twice.
struct FrameLinkerMessage {
  enum class Kind { EventPersisted, FrameCaptured, TriggersDropped };
  Kind kind = Kind::TriggersDropped;
  std::uint64_t corr_id = 0;              // EventPersisted
  std::int64_t row_id = 0;                // EventPersisted
  std::int64_t frame_id = 0;              // FrameCaptured
  std::vector<std::uint64_t> corr_ids;    // FrameCaptured, TriggersDropped
  DropReason reason = DropReason::Other;  // TriggersDropped

  static FrameLinkerMessage event_persisted(std::uint64_t corr_id, std::int64_t row_id);
  static FrameLinkerMessage frame_captured(std::int64_t frame_id, std::vector<std::uint64_t> corr_ids);
  static FrameLinkerMessage triggers_dropped(DropReason reason, std::vector<std::uint64_t> corr_ids);
};
using FrameLinkerSender = runtime::mpsc::Sender<FrameLinkerMessage>;

enum class PowerTier { Performance, Balanced, Saver, AudioPaused, FullPause };
std::string_view power_tier_name(PowerTier t);

struct PowerProfile {
  PowerTier tier = PowerTier::Performance;
  std::uint64_t min_capture_interval_ms = 200;
  std::uint64_t idle_capture_interval_ms = 30000;
  std::uint64_t visual_check_interval_ms = 3000;
  double visual_change_threshold = 0.05;
  std::uint8_t snapshot_quality = 80;
  float min_speech_ratio = 0.02F;  // a chunk is speech only above this share; 1.0 stops transcription
  bool audio_paused = false;
  bool screenshots_disabled = false;
  bool full_pause = false;
  static PowerProfile for_tier(PowerTier t);
};

// The window-filter settings a visual check reads as they are at that moment.
struct WindowFilterSettings {
  mutable std::mutex mu;
  std::vector<std::string> ignored_windows, included_windows, ignored_urls;
};

using GateFn = std::function<boost::asio::awaitable<CaptureGateOutcome>(CaptureGateRequest)>;

struct CaptureLoopInputs {
  screen::MonitorHandle monitor = screen::MonitorHandle::without_record(0, {}, true);
  std::string device_name;  // "monitor_{id}"
  std::shared_ptr<const CaptureContext> context;
  std::shared_ptr<WindowFilterSettings> window_filters;
  std::shared_ptr<std::atomic<std::uint64_t>> user_activity_ms;          // 0 before any input
  std::optional<runtime::broadcast::Receiver<TriggerMessage>> triggers;  // absent: polling only
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<screen::VisionPipelineMetrics> metrics;
  std::shared_ptr<FrameSink> hot_frame_cache;                   // optional
  std::optional<FrameLinkerSender> frame_linker;                // optional
  std::shared_ptr<FocusSource> focus;                           // null: always focused
  std::shared_ptr<HdSessionSource> hd;                          // optional
  std::optional<runtime::watch::Receiver<PowerProfile>> power;  // optional
  std::uint64_t power_version = 0;                              // the version the caller last saw
  EventDrivenCaptureConfig config;
  // The displays known at start (none: list them); the gate (none: capture_gate).
  std::optional<std::vector<screen::MonitorHandle>> monitors;
  GateFn gate;
};

boost::asio::awaitable<std::expected<void, CaptureError>> event_driven_capture_loop(CaptureLoopInputs in);
boost::asio::awaitable<void> run_capture_task(CaptureLoopInputs in);

// The idle stagger of a monitor among the listed ones: interval x (index + 1) / n, at least 1 ms.
std::uint64_t idle_stagger_ms(const std::vector<screen::MonitorHandle>& monitors, std::uint32_t monitor_id,
                              std::uint64_t idle_interval_ms);

}  // namespace vistrel::engine
