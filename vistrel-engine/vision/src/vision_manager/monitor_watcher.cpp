#include "vistrel/engine/vision/monitor_watcher.hpp"

#include <exception>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "vistrel/engine/vision/drm_pause.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine {

namespace asio = boost::asio;
namespace {
constexpr std::string_view kTarget = "vistrel_engine::vision_manager::monitor_watcher";
constexpr std::string_view kPermissionDenied =
    "Screen recording permission denied. Vision capture is disabled. Grant access in System Settings > Privacy & "
    "Security > Screen Recording";
constexpr std::string_view kScreenRecording = "screen_recording";

using Listing = std::expected<std::vector<screen::MonitorHandle>, screen::MonitorListError>;
using Json = nlohmann::ordered_json;

class Watcher {
 public:
  Watcher(std::shared_ptr<VisionManager> vm, MonitorWatcherDeps deps) : vm_(std::move(vm)), deps_(std::move(deps)) {
    if (!deps_.monitors.list) deps_.monitors.list = vm_->monitor_source().list;
    if (!deps_.drm_recheck) deps_.drm_recheck = [] { return drm_pause_recheck(); };
  }

  asio::awaitable<void> run() {
    co_await startup_listing();
    for (;;) co_await pass();
  }

 private:
  void report_permission(bool granted, std::optional<std::string> reason) {
    if (deps_.permission_check) deps_.permission_check(kScreenRecording, granted, std::move(reason));
  }

  // Runs one audio step when the audio manager is there; the error text of a failure.
  asio::awaitable<std::optional<std::string>> audio_step(AudioControl::Op AudioControl::*op) {
    if (!deps_.audio_manager) co_return std::nullopt;
    const AudioControl::Op& fn = (*deps_.audio_manager).*op;
    if (!fn) co_return std::nullopt;
    auto r = co_await fn();
    if (r) co_return std::nullopt;
    co_return std::move(r.error());
  }

  asio::awaitable<void> startup_listing() {
    Listing listed = co_await deps_.monitors.list();
    if (listed) {
      for (const auto& m : *listed) known_[m.id()] = m.name();
      permission_denied_ = false;
    } else if (listed.error().kind == screen::MonitorListError::Kind::PermissionDenied) {
      log::warn(kTarget, "{}", kPermissionDenied);
      permission_denied_ = true;
      report_permission(false, "list_monitors PermissionDenied (startup)");
    } else {
      log::warn(kTarget, "Failed to list monitors on startup: {}", listed.error().to_string());
    }
  }

  asio::awaitable<void> refresh_known() {
    Listing listed = co_await deps_.monitors.list();
    if (!listed) co_return;
    known_.clear();
    for (const auto& m : *listed) known_[m.id()] = m.name();
  }

  // The DRM re-check on the blocking pool: true while the pause stays (or the check failed).
  asio::awaitable<bool> drm_pause_stays() {
    std::function<bool()> check = deps_.drm_recheck;
    try {
      bool stays = co_await runtime::spawn_blocking(std::move(check));
      co_return stays;
    } catch (...) {
      if (runtime::is_cancellation(std::current_exception())) throw;
      co_return true;
    }
  }

  asio::awaitable<void> pass() {
    // 1. Protected content in front wins over everything.
    if (events::DRM_CONTENT_PAUSED.load(std::memory_order_acquire)) {
      if (!drm_paused_) {
        log::info(kTarget, "DRM content focused \u2014 stopping all vision monitors to release SCK handles");
        auto r = co_await vm_->stop();
        if (!r) log::warn(kTarget, "failed to stop vision manager for DRM pause: {}", r.error());
        const auto audio_error = co_await audio_step(&AudioControl::pause_output_for_drm);
        if (audio_error) log::warn(kTarget, "failed to stop SCK audio for DRM pause: {}", *audio_error);
        drm_paused_ = true;
      }
      const bool stays = co_await drm_pause_stays();
      if (stays) {
        co_await runtime::sleep_for(WATCHER_DRM_DELAY);
        co_return;
      }
    }
    // 2. The pause just ended.
    if (drm_paused_) {
      log::info(kTarget, "DRM content no longer focused \u2014 restarting vision monitors");
      auto r = co_await vm_->start();
      if (!r) log::warn(kTarget, "failed to restart vision manager after DRM pause: {}", r.error());
      const auto audio_error = co_await audio_step(&AudioControl::resume_output_after_drm);
      if (audio_error) log::warn(kTarget, "failed to restart SCK audio after DRM clear: {}", *audio_error);
      drm_paused_ = false;
      suppress_next_topology_event_ = true;
      co_await refresh_known();
      co_await runtime::sleep_for(WATCHER_RESUME_DELAY);
      co_return;
    }
    // 3. The work-hours schedule: the screen and the audio each as the windows allow.
    const bool scheduled_off = events::SCHEDULE_PAUSED.load(std::memory_order_acquire);
    const bool audio_scheduled_off = events::SCHEDULE_AUDIO_PAUSED.load(std::memory_order_acquire);
    if (audio_scheduled_off != schedule_audio_paused_) {
      // Only the audio moves here; a pause of both is the screen's step below.
      const bool both = audio_scheduled_off && scheduled_off && !schedule_paused_;
      const bool both_back = !audio_scheduled_off && !scheduled_off && schedule_paused_;
      if (!both && !both_back) {
        if (audio_scheduled_off) {
          log::info(kTarget, "work-hours schedule excludes audio \u2014 stopping audio");
          const auto audio_error = co_await audio_step(&AudioControl::stop);
          if (audio_error) log::warn(kTarget, "failed to stop audio for schedule pause: {}", *audio_error);
        } else {
          log::info(kTarget, "work-hours schedule allows audio \u2014 resuming audio");
          const auto audio_error = co_await audio_step(&AudioControl::start);
          if (audio_error) log::warn(kTarget, "failed to restart audio after schedule resume: {}", *audio_error);
        }
        schedule_audio_paused_ = audio_scheduled_off;
      }
    }
    if (scheduled_off && schedule_paused_) {
      co_await runtime::sleep_for(WATCHER_SCHEDULE_DELAY);
      co_return;
    }
    if (scheduled_off) {
      log::info(kTarget, "outside work-hours schedule \u2014 stopping all capture");
      auto r = co_await vm_->stop();
      if (!r) log::warn(kTarget, "failed to stop vision manager for schedule pause: {}", r.error());
      if (audio_scheduled_off && !schedule_audio_paused_) {
        const auto audio_error = co_await audio_step(&AudioControl::stop);
        if (audio_error) log::warn(kTarget, "failed to stop audio for schedule pause: {}", *audio_error);
        schedule_audio_paused_ = true;
      }
      schedule_paused_ = true;
      co_await runtime::sleep_for(WATCHER_SCHEDULE_DELAY);
      co_return;
    }
    if (schedule_paused_) {
      log::info(kTarget, "within work-hours schedule \u2014 resuming capture");
      auto r = co_await vm_->start();
      if (!r) log::warn(kTarget, "failed to restart vision manager after schedule resume: {}", r.error());
      if (!audio_scheduled_off && schedule_audio_paused_) {
        const auto audio_error = co_await audio_step(&AudioControl::start);
        if (audio_error) log::warn(kTarget, "failed to restart audio after schedule resume: {}", *audio_error);
        schedule_audio_paused_ = false;
      }
      schedule_paused_ = false;
      suppress_next_topology_event_ = true;
      co_await refresh_known();
      co_await runtime::sleep_for(WATCHER_RESUME_DELAY);
      co_return;
    }
    // 4. The manager is not running: retry its start, paced by the unlock wait.
    if (vm_->status() != VisionManagerStatus::Running) {
      (void)co_await events::SCREEN_UNLOCK_NOTIFY.notified_for(runtime::Duration::zero());
      const bool unlocked = co_await events::SCREEN_UNLOCK_NOTIFY.notified_for(WATCHER_UNLOCK_WAIT);
      if (unlocked) log::info(kTarget, "screen unlocked \u2014 retrying VisionManager start immediately");
      auto r = co_await vm_->start();
      if (!r) {
        if (start_failed_) {
          log::debug(kTarget, log::Fields{{"e", r.error().message}}, "VisionManager retry still failing");
        } else {
          log::warn(kTarget, log::Fields{{"e", r.error().message}}, "VisionManager retry failed; will keep retrying");
        }
        start_failed_ = true;
        co_return;
      }
      if (start_failed_) log::info(kTarget, "VisionManager recovered after previous start failure");
      start_failed_ = false;
      co_await refresh_known();
      co_return;
    }
    // 5. The display pass.
    Listing listed = co_await deps_.monitors.list();
    if (!listed) {
      switch (listed.error().kind) {
        case screen::MonitorListError::Kind::PermissionDenied:
          if (!permission_denied_) {
            log::warn(kTarget, "{}", kPermissionDenied);
            permission_denied_ = true;
            report_permission(false, "list_monitors PermissionDenied (runtime)");
          }
          co_await runtime::sleep_for(WATCHER_PERMISSION_DELAY);
          co_return;
        case screen::MonitorListError::Kind::NoMonitors:
          log::debug(kTarget, "No monitors found, will retry");
          co_await runtime::sleep_for(WATCHER_LIST_ERROR_DELAY);
          co_return;
        case screen::MonitorListError::Kind::Other:
          log::warn(kTarget, "Failed to list monitors: {}", listed.error().to_string());
          co_await runtime::sleep_for(WATCHER_LIST_ERROR_DELAY);
          co_return;
      }
    }
    if (permission_denied_) {
      log::info(kTarget, "Screen recording permission granted! Starting vision capture.");
      permission_denied_ = false;
      report_permission(true, std::nullopt);
    }
    co_await display_diff(*listed);

    const runtime::Duration wait = events::DISPLAY_WATCHER_ACTIVE.load(std::memory_order_acquire)
                                       ? WATCHER_BACKSTOP
                                       : WATCHER_POLL_WITHOUT_CALLBACK;
    (void)co_await events::DISPLAY_CHANGE_NOTIFY.notified_for(wait);
  }

  asio::awaitable<void> display_diff(const std::vector<screen::MonitorHandle>& listed) {
    std::set<std::uint32_t> current;
    for (const auto& m : listed) current.insert(m.id());
    // A user's choice of displays wins again as soon as it names a connected display.
    const std::vector<std::uint32_t> unselected = co_await vm_->end_fallback_if_matched(listed);
    const std::vector<std::uint32_t> active_ids = co_await vm_->active_monitor_ids();
    const std::set<std::uint32_t> active(active_ids.begin(), active_ids.end());
    const bool first_pass = active.empty() && known_.empty();
    Json added = Json::array(), removed = Json::array();
    for (const auto id : unselected) removed.push_back(Json{{"id", id}, {"name", known_name(id)}});

    for (const auto& m : listed) {
      if (active.contains(m.id())) continue;
      if (!vm_->is_monitor_allowed(m)) {
        log::debug(kTarget, "Skipping monitor {} ({}) \u2014 not in allowed list", m.id(), m.stable_id());
        continue;
      }
      if (known_.contains(m.id())) {
        log::info(kTarget, "Monitor {} reconnected, resuming recording", m.id());
      } else {
        log::info(kTarget, "New monitor {} detected, starting recording", m.id());
      }
      known_[m.id()] = m.name();
      auto r = co_await vm_->start_monitor(m.id());
      if (!r) {
        log::warn(kTarget, "Failed to start recording on monitor {}: {}", m.id(), r.error());
        continue;
      }
      added.push_back(Json{{"id", m.id()},
                           {"stable_id", m.stable_id()},
                           {"name", m.name()},
                           {"width", m.width()},
                           {"height", m.height()}});
    }
    for (const auto id : active) {
      if (current.contains(id)) continue;
      log::info(kTarget, "Monitor {} disconnected, stopping recording", id);
      auto r = co_await vm_->stop_monitor(id);
      if (!r) {
        log::warn(kTarget, "Failed to stop recording on monitor {}: {}", id, r.error());
        continue;
      }
      removed.push_back(Json{{"id", id}, {"name", known_name(id)}});
    }

    if (suppress_next_topology_event_) {
      suppress_next_topology_event_ = false;
      co_return;
    }
    if (first_pass || (added.empty() && removed.empty())) co_return;
    const std::vector<std::uint32_t> after = co_await vm_->active_monitor_ids();
    Json data{{"added", std::move(added)}, {"removed", std::move(removed)}, {"active_count", after.size()}};
    (void)events::send_event(TOPOLOGY_EVENT, data);
  }

  std::string known_name(std::uint32_t id) const {
    auto it = known_.find(id);
    return it != known_.end() ? it->second : fmt::format("display {}", id);
  }

  std::shared_ptr<VisionManager> vm_;
  MonitorWatcherDeps deps_;
  std::map<std::uint32_t, std::string> known_;
  bool permission_denied_ = false;
  bool drm_paused_ = false;
  bool schedule_paused_ = false;
  bool schedule_audio_paused_ = false;
  bool suppress_next_topology_event_ = false;
  bool start_failed_ = false;
};

}  // namespace

asio::awaitable<void> monitor_watcher_task(std::shared_ptr<VisionManager> vision_manager, MonitorWatcherDeps deps) {
  Watcher w(std::move(vision_manager), std::move(deps));
  co_await w.run();
}

std::expected<void, VisionError> start_monitor_watcher(std::shared_ptr<VisionManager> vision_manager,
                                                       MonitorWatcherDeps deps) {
  stop_monitor_watcher();
  log::info(kTarget,
            "Starting monitor watcher (event-driven via CGDisplayRegisterReconfigurationCallback, 60s backstop poll)");
  auto handle = runtime::spawn("monitor-watcher", monitor_watcher_task(std::move(vision_manager), std::move(deps)));
  std::lock_guard lk(MONITOR_WATCHER.mu);
  MONITOR_WATCHER.handle.emplace(std::move(handle));
  return {};
}

void stop_monitor_watcher() {
  std::optional<runtime::JoinHandle<void>> handle;
  {
    std::lock_guard lk(MONITOR_WATCHER.mu);
    handle.swap(MONITOR_WATCHER.handle);
  }
  if (!handle) return;
  log::debug(kTarget, "Stopping monitor watcher");
  handle->abort();
}

asio::awaitable<void> start_vision_and_watcher(std::shared_ptr<VisionManager> vision_manager, MonitorWatcherDeps deps) {
  auto r = co_await vision_manager->start();
  if (!r)
    log::error(kTarget, "Failed to start VisionManager: {}; monitor watcher will retry when a display appears",
               r.error());
  auto w = start_monitor_watcher(std::move(vision_manager), std::move(deps));
  if (!w) log::error(kTarget, "Failed to start monitor watcher: {}", w.error());
}

}  // namespace vistrel::engine
