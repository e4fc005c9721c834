#include "vistrel/engine/monitors/permission_monitor.hpp"

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::monitors {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::permission_monitor";

struct KindState {
  bool granted = true;
  std::optional<runtime::Instant> last_loss_at;
};

struct MonitorState {
  std::mutex mu;
  std::array<KindState, 4> kinds{};
  std::optional<runtime::Instant> wake_grace_until;
  bool started = false;
  std::shared_ptr<runtime::Clock> clock;  // the runtime's, which gives the instants
};

MonitorState& state() {
  static MonitorState s;
  return s;
}

// Under the state's lock.
runtime::Instant now_locked(MonitorState& s) {
  if (s.clock) return s.clock->now();
  if (auto h = runtime::Handle::current()) return h->clock().now();
  return std::chrono::steady_clock::now();
}

boost::asio::awaitable<void> permission_monitor_loop(PermissionReaders readers) {
  for (;;) {
    co_await runtime::sleep_for(kPermissionPollInterval);
    auto check = readers.check;
    const auto c = co_await runtime::spawn_blocking(std::move(check));
    auto keychain = readers.keychain;
    const bool key = co_await runtime::spawn_blocking(std::move(keychain));
    using core::permissions::counts_as_granted;
    permission_check(PermissionKind::ScreenRecording, counts_as_granted(c.screen_recording), "poll");
    permission_check(PermissionKind::Microphone, counts_as_granted(c.microphone), "poll");
    permission_check(PermissionKind::Accessibility, counts_as_granted(c.accessibility), "poll");
    permission_check(PermissionKind::Keychain, key, "poll");
  }
}

}  // namespace

std::string_view permission_kind_name(PermissionKind k) {
  switch (k) {
    case PermissionKind::ScreenRecording:
      return "ScreenRecording";
    case PermissionKind::Microphone:
      return "Microphone";
    case PermissionKind::Accessibility:
      return "Accessibility";
    case PermissionKind::Keychain:
      return "Keychain";
  }
  return "ScreenRecording";
}

std::string_view permission_kind_wire(PermissionKind k) {
  switch (k) {
    case PermissionKind::ScreenRecording:
      return "screen_recording";
    case PermissionKind::Microphone:
      return "microphone";
    case PermissionKind::Accessibility:
      return "accessibility";
    case PermissionKind::Keychain:
      return "keychain";
  }
  return "screen_recording";
}

std::optional<PermissionKind> parse_permission_kind(std::string_view wire) {
  for (auto k : {PermissionKind::ScreenRecording, PermissionKind::Microphone, PermissionKind::Accessibility,
                 PermissionKind::Keychain})
    if (permission_kind_wire(k) == wire) return k;
  return std::nullopt;
}

std::optional<runtime::JoinHandle<void>> permission_monitor_start(PermissionReaders readers) {
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.started) return std::nullopt;
    s.started = true;
    if (auto rt = runtime::Handle::current()) s.clock = rt->shared_clock();
  }
  // The readings block (the X server, the accessibility bus): taken outside the lock.
  const auto c = readers.check();
  const bool key = readers.keychain();
  using core::permissions::counts_as_granted;
  const bool screen = counts_as_granted(c.screen_recording), mic = counts_as_granted(c.microphone),
             ax = counts_as_granted(c.accessibility);
  {
    std::lock_guard lk(s.mu);
    s.kinds[0] = {screen, std::nullopt};
    s.kinds[1] = {mic, std::nullopt};
    s.kinds[2] = {ax, std::nullopt};
    s.kinds[3] = {key, std::nullopt};
  }
  log::info(kTarget, log::Fields{{"screen", screen}, {"mic", mic}, {"accessibility", ax}, {"keychain", key}},
            "permission monitor started");
  return runtime::spawn("permission_monitor", permission_monitor_loop(std::move(readers)));
}

void permission_check(PermissionKind kind, bool granted, std::optional<std::string> reason) {
  auto& s = state();
  auto& k = s.kinds[static_cast<std::size_t>(kind)];
  std::unique_lock lk(s.mu);
  const auto now = now_locked(s);
  if (s.wake_grace_until && now < *s.wake_grace_until) {
    lk.unlock();
    log::debug(kTarget, log::Fields{{"kind", permission_kind_name(kind)}, {"now_granted", granted}},
               "permission change suppressed (wake grace)");
    return;
  }
  if (granted == k.granted) return;
  if (granted) {
    k.granted = true;
    lk.unlock();
    log::info(kTarget, log::Fields{{"kind", permission_kind_name(kind)}}, "permission restored");
    nlohmann::ordered_json ev{{"kind", permission_kind_wire(kind)}, {"state", "restored"}};
    (void)events::send_event("permission_restored", ev);
    return;
  }
  if (k.last_loss_at && now - *k.last_loss_at < kPermissionLossCooldown) {
    lk.unlock();
    log::debug(kTarget, log::Fields{{"kind", permission_kind_name(kind)}}, "permission loss suppressed (cooldown)");
    return;
  }
  k.granted = false;
  k.last_loss_at = now;
  lk.unlock();
  log::info(kTarget,
            log::Fields{{"kind", permission_kind_name(kind)}, {"reason", reason ? *reason : std::string("(unknown)")}},
            "permission lost");
  nlohmann::ordered_json ev{{"kind", permission_kind_wire(kind)}, {"state", "lost"}};
  if (reason) ev["reason"] = *reason;
  (void)events::send_event("permission_lost", ev);
}

void permission_monitor_note_wake() {
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    s.wake_grace_until = now_locked(s) + kPermissionWakeGrace;
  }
  log::debug(kTarget, "permission monitor: wake grace period started ({}s)", kPermissionWakeGrace.count());
}

namespace testing {
void reset_permission_monitor() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.kinds = {};
  s.wake_grace_until.reset();
  s.started = false;
  s.clock.reset();
}
}  // namespace testing

}  // namespace vistrel::engine::monitors
