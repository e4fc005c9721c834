#pragma once
// The one HD capture session of the process: bound to a meeting, to a timer, or a pre-warm
// that waits for the next meeting. Every reader asks for the current status; a session whose
// deadline passed ends the first time somebody asks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/engine/capture/event_driven_capture.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::engine {

inline constexpr std::uint64_t HD_TIMER_MIN_SECS = 60;
inline constexpr std::uint64_t HD_TIMER_MAX_SECS = 7200;
inline constexpr std::uint64_t HD_MEETING_DEADLINE_SECS = 14400;
inline constexpr std::uint64_t HD_PREWARM_DEADLINE_SECS = 1800;
inline constexpr std::uint64_t HD_FALLBACK_TIMER_SECS = 1800;
inline constexpr std::uint64_t HD_MAX_EXTEND_SECS = 7200;
inline constexpr std::uint64_t HD_MIN_INTERVAL_MS = 33;

struct HdSessionKind {
  enum class Tag : std::uint8_t { Meeting = 0, Timer = 1, PrewarmPending = 2 };
  Tag tag = Tag::Timer;
  std::int64_t meeting_id = 0;  // Meeting only

  static HdSessionKind meeting(std::int64_t id) { return {Tag::Meeting, id}; }
  static HdSessionKind timer() { return {Tag::Timer, 0}; }
  static HdSessionKind prewarm_pending() { return {Tag::PrewarmPending, 0}; }
  bool is_meeting() const { return tag == Tag::Meeting; }
  bool operator==(const HdSessionKind& o) const {
    return tag == o.tag && (tag != Tag::Meeting || meeting_id == o.meeting_id);
  }
};
// "Meeting { meeting_id: 42 }", "Timer", "PrewarmPending".
std::string debug_text(const HdSessionKind& kind);

// The stored session (the capture loop's narrower view is HdSession).
struct HdSessionSlot {
  HdSessionKind kind;
  runtime::Instant started_at{};
  runtime::Instant deadline{};
};

struct HdStatus {
  std::optional<std::uint64_t> elapsed_secs;
  std::optional<std::uint64_t> remaining_secs;
  std::optional<HdSessionKind> kind;
  std::uint64_t interval_ms = 0;
  bool active = false;
  std::optional<bool> default_mode;
  std::optional<bool> meeting_in_progress;
};

// The meeting detector's "meeting in progress" flag, when meeting detection is on.
using MeetingInProgressFlag = std::shared_ptr<std::atomic<bool>>;

class HighFpsController final : public HdSessionSource {
 public:
  // `hd_interval_ms` is raised to 33; `clock` null means the real clock.
  HighFpsController(std::uint64_t hd_interval_ms, MeetingInProgressFlag meeting_detector,
                    std::optional<bool> default_mode, std::shared_ptr<runtime::Clock> clock = nullptr);

  HdStatus current_session();
  // {active, interval_ms} of current_session (so it also ends an expired session).
  HdSession hd_session() override;
  HdStatus start_timer(std::uint64_t duration_secs);
  HdStatus start_meeting_bound(std::int64_t meeting_id);
  HdStatus start_prewarm_pending();
  void on_meeting_started(std::int64_t meeting_id);
  void on_meeting_ended(std::int64_t meeting_id);
  HdStatus stop();
  HdStatus extend(std::uint64_t additional_secs);

  // The settings route: present values replace the stored ones (the interval raised to 33 ms).
  // `default_mode`: none is "ask", true "always", false "never".
  HdStatus apply_settings(std::optional<std::uint64_t> interval_ms, std::optional<std::optional<bool>> default_mode);

  std::uint64_t interval_ms() const {
    std::lock_guard lk(mutex_);
    return interval_ms_;
  }
  std::optional<bool> default_mode() const {
    std::lock_guard lk(mutex_);
    return default_mode_;
  }

 private:
  HdStatus status_locked(runtime::Instant now) const;
  runtime::Instant now() const { return clock_->now(); }

  mutable std::mutex mutex_;
  std::optional<HdSessionSlot> session_;
  std::uint64_t interval_ms_;
  MeetingInProgressFlag meeting_detector_;
  std::optional<bool> default_mode_;
  std::shared_ptr<runtime::Clock> clock_;
};

// The meeting id of a "meeting_started"/"meeting_ended" event: the integer member "meeting_id",
// else the integer member "id"; nothing for other shapes (strings, floats, out of range).
std::optional<std::int64_t> meeting_id_from_event(const nlohmann::ordered_json& data);

// The two tasks that follow the bus for the life of the process (they end when the bus closes).
boost::asio::awaitable<void> hd_meeting_started_task(std::shared_ptr<HighFpsController> controller);
boost::asio::awaitable<void> hd_meeting_ended_task(std::shared_ptr<HighFpsController> controller);
// Spawns both on the current runtime.
void spawn_hd_meeting_tasks(std::shared_ptr<HighFpsController> controller);

}  // namespace vistrel::engine
