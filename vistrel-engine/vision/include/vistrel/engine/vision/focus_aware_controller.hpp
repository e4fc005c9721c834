#pragma once
// Per-monitor answer to "how recently did the user look at this monitor?", built from the focus
// tracker's announcements; capture loops pace idle captures with it and wait on a per-monitor
// notifier that fires whenever focus moves.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "vistrel/engine/capture/event_driven_capture.hpp"
#include "vistrel/engine/vision/focus_tracker.hpp"
#include "vistrel/runtime/notify.hpp"

namespace vistrel::engine {

std::string_view focus_state_name(FocusState s);  // "Focused", "Recent", "Dormant"

inline constexpr runtime::Duration FOCUS_GRACE = std::chrono::seconds(2);
inline constexpr runtime::Duration FOCUS_RECENT = std::chrono::seconds(60);
inline constexpr std::int64_t FOCUS_STALE_WHOLE_SECS = 29;  // older than this: every monitor is Focused

// The stable description when it is not empty, else the numeric id.
using FocusKey = std::variant<std::string, std::uint32_t>;
FocusKey focus_key(const MonitorIdentity& m);

class FocusAwareController final : public FocusSource {
 public:
  struct State;
  // Subscribes to `tracker` and starts the subscriber task on the current runtime; without one
  // the controller never learns of a change (every monitor answers Focused).
  explicit FocusAwareController(std::shared_ptr<FocusTracker> tracker);
  ~FocusAwareController() override;
  FocusAwareController(const FocusAwareController&) = delete;
  FocusAwareController& operator=(const FocusAwareController&) = delete;

  FocusState focus_state(const MonitorIdentity& monitor) override;
  std::shared_ptr<runtime::Notify> monitor_notify(std::uint32_t monitor_id) override;
  void shutdown();

 private:
  std::shared_ptr<State> st_;
};

}  // namespace vistrel::engine
