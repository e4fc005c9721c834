#include "vistrel/engine/vision/focus_aware_controller.hpp"

#include <map>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine {
namespace {
constexpr std::string_view kTarget = "vistrel_engine::focus_aware_controller";
}

std::string_view focus_state_name(FocusState s) {
  switch (s) {
    case FocusState::Focused:
      return "Focused";
    case FocusState::Recent:
      return "Recent";
    case FocusState::Dormant:
      return "Dormant";
  }
  return "Focused";
}

FocusKey focus_key(const MonitorIdentity& m) {
  if (m.stable_id && !m.stable_id->empty()) return FocusKey(*m.stable_id);
  return FocusKey(m.id);
}

struct FocusAwareController::State {
  std::shared_ptr<FocusTracker> tracker;
  std::shared_ptr<runtime::Clock> clock;
  std::atomic<bool> stop{false};
  mutable std::mutex current_mu;
  std::optional<MonitorIdentity> current;
  mutable std::mutex times_mu;
  std::map<FocusKey, runtime::Instant> last_focus_time;
  mutable std::mutex event_mu;
  runtime::Instant last_focus_event{};
  mutable std::mutex notifies_mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<runtime::Notify>> monitor_notifies;

  void wake_all() {
    std::lock_guard lk(notifies_mu);
    for (auto& [_, n] : monitor_notifies) n->notify_waiters();
  }

  void on_announcement(const FocusAnnouncement& a) {
    auto now = clock->now();
    std::optional<MonitorIdentity> previous;
    {
      std::lock_guard lk(current_mu);
      previous = current;
      current = a;
    }
    if (a && previous && *previous != *a) {
      std::lock_guard lk(times_mu);
      last_focus_time[focus_key(*previous)] = now;
    }
    {
      std::lock_guard lk(event_mu);
      last_focus_event = now;
    }
    wake_all();
  }
};

namespace {
boost::asio::awaitable<void> subscriber_task(std::shared_ptr<FocusAwareController::State> st,
                                             runtime::broadcast::Receiver<FocusAnnouncement> rx) {
  for (;;) {
    if (st->stop.load()) {
      log::debug(kTarget, "focus-aware controller subscriber stopping");
      co_return;
    }
    auto r = co_await rx.recv();
    if (!r) {
      if (r.error().kind == runtime::ErrorKind::lagged) {
        log::debug(kTarget, "focus-aware subscriber lagged by {} events — continuing", r.error().missed);
        continue;
      }
      log::debug(kTarget, "focus-aware subscriber channel closed");
      co_return;
    }
    st->on_announcement(*r);
  }
}
}  // namespace

FocusAwareController::FocusAwareController(std::shared_ptr<FocusTracker> tracker) : st_(std::make_shared<State>()) {
  st_->tracker = std::move(tracker);
  auto handle = runtime::Handle::current();
  st_->clock = handle ? handle->shared_clock() : runtime::real_clock();
  st_->last_focus_event = st_->clock->now();
  auto rx = st_->tracker->subscribe();
  if (!handle) {
    log::warn(kTarget,
              "focus-aware subscriber task skipped: no async runtime available; every monitor counts as focused");
    return;
  }
  runtime::spawn(*handle, "focus-aware-subscriber", subscriber_task(st_, std::move(rx))).detach();
}

FocusAwareController::~FocusAwareController() = default;

FocusState FocusAwareController::focus_state(const MonitorIdentity& monitor) {
  auto now = st_->clock->now();
  {
    std::lock_guard lk(st_->event_mu);
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - st_->last_focus_event).count();
    if (age > FOCUS_STALE_WHOLE_SECS) return FocusState::Focused;
  }
  {
    std::lock_guard lk(st_->current_mu);
    if (!st_->current || *st_->current == monitor) return FocusState::Focused;
  }
  std::lock_guard lk(st_->times_mu);
  auto it = st_->last_focus_time.find(focus_key(monitor));
  if (it == st_->last_focus_time.end()) return FocusState::Dormant;
  auto since = std::chrono::duration_cast<std::chrono::seconds>(now - it->second);
  if (since < FOCUS_GRACE) return FocusState::Focused;
  if (since < FOCUS_RECENT) return FocusState::Recent;
  return FocusState::Dormant;
}

std::shared_ptr<runtime::Notify> FocusAwareController::monitor_notify(std::uint32_t monitor_id) {
  std::lock_guard lk(st_->notifies_mu);
  auto& n = st_->monitor_notifies[monitor_id];
  if (!n) n = std::make_shared<runtime::Notify>();
  return n;
}

void FocusAwareController::shutdown() {
  if (!st_->stop.exchange(true)) log::debug(kTarget, "focus-aware controller shutdown requested");
  st_->tracker->stop();
  st_->wake_all();
}

}  // namespace vistrel::engine
