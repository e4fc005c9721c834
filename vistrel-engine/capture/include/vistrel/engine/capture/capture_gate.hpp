#pragma once
// The capture gate: one capture request of one monitor becomes a stored frame or a skip
// with its reason (window filter, black frame, terminal throttle, walk budget, dedup, lock
// screen, ignored patterns, DRM), or a failure.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/a11y/budget/budget.hpp"
#include "vistrel/a11y/error.hpp"
#include "vistrel/a11y/tree/types.hpp"
#include "vistrel/capture/paired_capture.hpp"
#include "vistrel/engine/capture/capture_trigger.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/screen/capture_screenshot_by_window.hpp"
#include "vistrel/screen/monitor.hpp"

namespace vistrel::a11y {
class TreeWalkerMetrics;  // vistrel/a11y/tree/metrics.hpp
}

namespace vistrel::engine {

using capture::CaptureError;
using capture::PairedCaptureResult;

// One walk of the focused window with the given limits (runs on the blocking pool).
using TreeWalkFn = std::function<a11y::A11yResult<a11y::TreeWalkOutcome>(const a11y::TreeWalkerConfig&)>;
// The frontmost application's name (the window list scan).
using FrontmostFn = std::function<std::optional<std::string>()>;
// Sets (true) or clears (false) the screen-lock flags; wired by the start-up to the lock monitor.
using LockHook = std::function<void(bool locked)>;

// The hook the start-up wires: both lock flags, sequentially consistent.
void set_screen_locked_flags(bool locked);

struct CaptureSettings {
  std::vector<std::string> ignored_windows;
  std::vector<std::string> included_windows;
  std::vector<std::string> ignored_urls;
  a11y::TreeWalkerConfig walker;
};

// A monitor's capture context, shared read-only by its gate calls.
struct CaptureContext {
  screen::MonitorHandle monitor = screen::MonitorHandle::without_record(0, {}, true);
  std::string device_name;  // "monitor_{id}"
  std::uint32_t monitor_id = 0;
  CaptureSettings settings;
  screen::SnapshotSettings snapshot;
  // The loop rewrites the quality here when the power profile lowers it.
  std::shared_ptr<std::atomic<std::uint8_t>> snapshot_quality = std::make_shared<std::atomic<std::uint8_t>>(80);
  std::vector<core::Language> ocr_languages;
  std::shared_ptr<db::DatabaseManager> db;
  bool use_pii_removal = true;
  bool pause_on_drm_content = false;
  capture::PasswordPass remove_passwords;
  TreeWalkFn walk;        // required
  FrontmostFn frontmost;  // empty: the screen layer's frontmost window scan
  LockHook lock_hook;     // empty: lock screens are only skipped
  // The walk counters of all displays (the health report's accessibility block); empty: not counted.
  std::shared_ptr<a11y::TreeWalkerMetrics> walk_metrics;
};

// Checks the context: a walker, a database, and a password pass while use_pii_removal is on
// ("use_pii_removal is on but no password pass is available").
std::expected<std::shared_ptr<const CaptureContext>, CaptureError> make_capture_context(CaptureContext ctx);

struct CaptureGateRequest {
  std::optional<std::int64_t> previous_content_hash;
  std::optional<std::int64_t> elements_ref_frame_id;
  runtime::Instant last_capture_at{};
  std::shared_ptr<const CaptureContext> context;
  CaptureTrigger trigger;
  a11y::WalkBudget* walk_budget = nullptr;  // owned by the monitor's loop
  bool screenshot_disabled = false;
  bool hd_capture_active = false;
};

struct CaptureGateOutcome {
  enum class Kind { Captured, Skipped, Failed };
  Kind kind = Kind::Skipped;
  std::optional<PairedCaptureResult> result;  // Captured
  std::optional<screen::RgbaFrame> image;     // Captured, and Skipped after a screenshot
  bool elements_deduped = false;              // Captured with elements_ref_frame_id
  std::optional<CaptureError> error;          // Failed
};

boost::asio::awaitable<CaptureGateOutcome> capture_gate(CaptureGateRequest request);

// Mostly black (or empty) image: > 95 % of a ~16x16 grid of samples with r+g+b < 15.
bool is_black_frame(const screen::RgbaFrame& image);

namespace detail {
// Forgets the process-wide focused-app cache and terminal throttle (tests).
void reset_gate_state();
}  // namespace detail

}  // namespace vistrel::engine
