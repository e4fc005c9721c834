#include "vistrel/engine/vision/high_fps_controller.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine {
namespace {
constexpr std::string_view kTarget = "vistrel_engine::high_fps_controller";

std::uint64_t whole_secs(runtime::Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
runtime::Duration secs(std::uint64_t s) { return std::chrono::seconds(static_cast<std::int64_t>(s)); }
}  // namespace

std::string debug_text(const HdSessionKind& kind) {
  switch (kind.tag) {
    case HdSessionKind::Tag::Meeting:
      return fmt::format("Meeting {{ meeting_id: {} }}", kind.meeting_id);
    case HdSessionKind::Tag::Timer:
      return "Timer";
    case HdSessionKind::Tag::PrewarmPending:
      return "PrewarmPending";
  }
  return "Timer";
}

HighFpsController::HighFpsController(std::uint64_t hd_interval_ms, MeetingInProgressFlag meeting_detector,
                                     std::optional<bool> default_mode, std::shared_ptr<runtime::Clock> clock)
    : interval_ms_(std::max(hd_interval_ms, HD_MIN_INTERVAL_MS)),
      meeting_detector_(std::move(meeting_detector)),
      default_mode_(default_mode),
      clock_(clock ? std::move(clock) : runtime::real_clock()) {}

HdStatus HighFpsController::status_locked(runtime::Instant now) const {
  HdStatus st;
  st.interval_ms = interval_ms_;
  st.default_mode = default_mode_;
  if (meeting_detector_) st.meeting_in_progress = meeting_detector_->load();
  if (session_ && now < session_->deadline) {
    st.active = true;
    st.kind = session_->kind;
    st.elapsed_secs = whole_secs(now - session_->started_at);
    st.remaining_secs = whole_secs(session_->deadline - now);
  }
  return st;
}

HdSession HighFpsController::hd_session() {
  const auto st = current_session();
  return HdSession{st.active, st.interval_ms};
}

HdStatus HighFpsController::current_session() {
  auto t = now();
  std::lock_guard lk(mutex_);
  if (session_ && t >= session_->deadline) {
    log::info(kTarget,
              log::Fields{{"kind", debug_text(session_->kind)}, {"elapsed_secs", whole_secs(t - session_->started_at)}},
              "HD session auto-expired (deadline reached)");
    session_.reset();
  }
  return status_locked(t);
}

HdStatus HighFpsController::start_timer(std::uint64_t duration_secs) {
  auto d = std::clamp(duration_secs, HD_TIMER_MIN_SECS, HD_TIMER_MAX_SECS);
  auto t = now();
  std::lock_guard lk(mutex_);
  session_ = HdSessionSlot{HdSessionKind::timer(), t, t + secs(d)};
  log::info(kTarget, log::Fields{{"duration_secs", d}}, "HD session started (timer-bound)");
  return status_locked(t);
}

HdStatus HighFpsController::start_meeting_bound(std::int64_t meeting_id) {
  auto t = now();
  std::lock_guard lk(mutex_);
  std::string_view reason;
  if (meeting_detector_ && meeting_detector_->load()) {
    session_ = HdSessionSlot{HdSessionKind::meeting(meeting_id), t, t + secs(HD_MEETING_DEADLINE_SECS)};
    reason = "meeting-bound";
  } else {
    session_ = HdSessionSlot{HdSessionKind::timer(), t, t + secs(HD_FALLBACK_TIMER_SECS)};
    reason = "stale-click fallback timer";
  }
  log::info(kTarget, log::Fields{{"meeting_id", meeting_id}, {"reason", reason}}, "HD session started");
  return status_locked(t);
}

HdStatus HighFpsController::start_prewarm_pending() {
  auto t = now();
  std::lock_guard lk(mutex_);
  session_ = HdSessionSlot{HdSessionKind::prewarm_pending(), t, t + secs(HD_PREWARM_DEADLINE_SECS)};
  log::info(kTarget, "HD session started (prewarm-pending — awaiting meeting_started)");
  return status_locked(t);
}

void HighFpsController::on_meeting_started(std::int64_t meeting_id) {
  {
    auto t = now();
    std::lock_guard lk(mutex_);
    if (session_ && session_->kind.tag == HdSessionKind::Tag::PrewarmPending) {
      session_->kind = HdSessionKind::meeting(meeting_id);
      session_->deadline = t + secs(HD_MEETING_DEADLINE_SECS);
      log::info(kTarget,
                log::Fields{{"meeting_id", meeting_id}, {"elapsed_secs", whole_secs(t - session_->started_at)}},
                "HD session upgraded (prewarm-pending → meeting-bound)");
    }
  }
  auto st = current_session();
  bool is_meeting = st.active && st.kind && st.kind->is_meeting();
  if (default_mode() == true && !is_meeting) start_meeting_bound(meeting_id);
}

void HighFpsController::on_meeting_ended(std::int64_t meeting_id) {
  auto t = now();
  std::lock_guard lk(mutex_);
  if (session_ && session_->kind == HdSessionKind::meeting(meeting_id)) {
    log::info(kTarget, log::Fields{{"meeting_id", meeting_id}, {"elapsed_secs", whole_secs(t - session_->started_at)}},
              "HD session stopped (meeting ended)");
    session_.reset();
  }
}

HdStatus HighFpsController::stop() {
  auto t = now();
  std::lock_guard lk(mutex_);
  if (session_) {
    log::info(kTarget,
              log::Fields{{"kind", debug_text(session_->kind)}, {"elapsed_secs", whole_secs(t - session_->started_at)}},
              "HD session stopped (explicit)");
    session_.reset();
  }
  return status_locked(t);
}

HdStatus HighFpsController::apply_settings(std::optional<std::uint64_t> interval_ms,
                                           std::optional<std::optional<bool>> default_mode) {
  std::lock_guard lk(mutex_);
  if (default_mode) default_mode_ = *default_mode;
  if (interval_ms) interval_ms_ = std::max(*interval_ms, HD_MIN_INTERVAL_MS);
  return status_locked(now());
}

HdStatus HighFpsController::extend(std::uint64_t additional_secs) {
  auto add = std::min(additional_secs, HD_MAX_EXTEND_SECS);
  auto t = now();
  std::lock_guard lk(mutex_);
  if (session_) {
    session_->deadline += secs(add);
    log::info(kTarget, log::Fields{{"additional_secs", add}}, "HD session extended");
  }
  return status_locked(t);
}

std::optional<std::int64_t> meeting_id_from_event(const nlohmann::ordered_json& data) {
  if (!data.is_object()) return std::nullopt;
  auto as_i64 = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = data.find(key);
    if (it == data.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
      return std::nullopt;
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
  };
  if (auto id = as_i64("meeting_id")) return id;
  return as_i64("id");
}

namespace {
template <class F>
boost::asio::awaitable<void> follow(std::string name, F on_id) {
  auto sub = events::subscribe_to_event<events::Json>(std::move(name));
  for (;;) {
    auto ev = co_await sub.next();
    if (!ev) co_return;
    if (auto id = meeting_id_from_event(ev->data)) on_id(*id);
  }
}
}  // namespace

boost::asio::awaitable<void> hd_meeting_started_task(std::shared_ptr<HighFpsController> controller) {
  auto* c = controller.get();
  co_await follow("meeting_started", [c](std::int64_t id) { c->on_meeting_started(id); });
}
boost::asio::awaitable<void> hd_meeting_ended_task(std::shared_ptr<HighFpsController> controller) {
  auto* c = controller.get();
  co_await follow("meeting_ended", [c](std::int64_t id) { c->on_meeting_ended(id); });
}

void spawn_hd_meeting_tasks(std::shared_ptr<HighFpsController> controller) {
  runtime::spawn("hd-meeting-started", hd_meeting_started_task(controller)).detach();
  runtime::spawn("hd-meeting-ended", hd_meeting_ended_task(std::move(controller))).detach();
}

}  // namespace vistrel::engine
