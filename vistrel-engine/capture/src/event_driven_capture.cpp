#include "vistrel/engine/capture/event_driven_capture.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "vistrel/engine/capture/drm_detector.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/screen/frame_comparison.hpp"
#include "vistrel/screen/monitor_async.hpp"
#include "vistrel/screen/screenshot.hpp"

namespace vistrel::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Duration;
using runtime::Instant;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::event_driven_capture";
constexpr Duration kTick = 250ms;
constexpr Duration kGateDeadline = 15s;

class AlwaysFocused final : public FocusSource {
 public:
  FocusState focus_state(const MonitorIdentity&) override { return FocusState::Focused; }
  std::shared_ptr<runtime::Notify> monitor_notify(std::uint32_t) override { return notify_; }

 private:
  std::shared_ptr<runtime::Notify> notify_ = std::make_shared<runtime::Notify>();
};

std::uint64_t ms_of(Duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

class Loop {
 public:
  explicit Loop(CaptureLoopInputs in) : in_(std::move(in)) {}
  asio::awaitable<std::expected<void, CaptureError>> run();

 private:
  using Ids = std::vector<std::uint64_t>;

  void drop(const Ids& ids, DropReason reason, bool even_empty = false) {
    if (!in_.frame_linker || (ids.empty() && !even_empty)) return;
    auto m = FrameLinkerMessage::triggers_dropped(reason, ids);
    (void)in_.frame_linker->try_send(std::move(m));
  }
  void linked(std::int64_t frame_id, const Ids& ids) {
    if (!in_.frame_linker || ids.empty()) return;
    auto m = FrameLinkerMessage::frame_captured(frame_id, ids);
    (void)in_.frame_linker->try_send(std::move(m));
  }
  // Takes every queued message without waiting; their ids.
  Ids drain_ids() {
    Ids ids;
    if (!in_.triggers) return ids;
    for (;;) {
      auto m = in_.triggers->try_recv();
      if (m) {
        if (m->corr_id) ids.push_back(*m->corr_id);
        continue;
      }
      if (m.error().is(runtime::ErrorKind::lagged)) continue;
      break;
    }
    return ids;
  }
  void discard_held(DropReason reason) {
    if (!held_) return;
    drop(held_->ids, reason);
    held_.reset();
  }
  Instant now() const { return clock_->now(); }
  std::uint64_t wall_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count());
  }
  bool idle_due() const { return now() - idle_ref_ >= std::chrono::milliseconds(idle_ms_); }

  asio::awaitable<void> store_frame(const CaptureGateOutcome& out, const CaptureTrigger& trigger);
  asio::awaitable<void> apply_power_and_hd();
  asio::awaitable<std::optional<CaptureTrigger>> intake(Ids& ids);
  asio::awaitable<std::optional<CaptureTrigger>> visual_check();
  asio::awaitable<std::expected<CaptureGateOutcome, runtime::RuntimeError>> run_gate(const CaptureTrigger& trigger,
                                                                                     std::optional<std::int64_t> ref);

  CaptureLoopInputs in_;
  std::shared_ptr<runtime::Clock> clock_;
  std::uint32_t id_ = 0;
  MonitorIdentity identity_;
  MonitorRect own_rect_;
  std::vector<MonitorRect> rects_;
  std::shared_ptr<a11y::WalkBudget> budget_;

  std::uint64_t min_ms_ = 200, idle_ms_ = 30000;
  Duration visual_base_{3s}, adaptive_{3s};
  bool visual_enabled_ = true;
  double threshold_ = 0.05;
  std::uint8_t quality_ = 80;
  bool screenshots_disabled_ = false, hd_active_ = false;
  bool hd_override_ = false;
  std::uint64_t hd_interval_ = 0, restore_min_ms_ = 200;

  Instant last_capture_{}, idle_ref_{}, last_visual_{}, last_warm_{}, last_capture_at_{};
  std::optional<screen::FrameComparer> comparer_;
  std::optional<HeldTrigger> held_;
  std::optional<std::int64_t> previous_hash_, last_frame_id_;
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> dedup_refs_;
  std::vector<std::uint32_t> visual_excluded_;
  std::uint32_t errors_ = 0;
  bool paused_ = false, polling_only_ = false, catch_up_ = false;
  std::uint64_t power_version_ = 0;
};

asio::awaitable<std::expected<CaptureGateOutcome, runtime::RuntimeError>> Loop::run_gate(
    const CaptureTrigger& trigger, std::optional<std::int64_t> ref) {
  CaptureGateRequest req;
  req.previous_content_hash = previous_hash_;
  req.elements_ref_frame_id = ref;
  req.last_capture_at = last_capture_at_;
  req.context = in_.context;
  req.trigger = trigger;
  req.walk_budget = budget_.get();
  req.screenshot_disabled = screenshots_disabled_;
  req.hd_capture_active = hd_active_;
  GateFn gate = in_.gate ? in_.gate : GateFn([](CaptureGateRequest r) { return capture_gate(std::move(r)); });
  auto aw = gate(std::move(req));
  co_return co_await runtime::timeout(kGateDeadline, std::move(aw));
}

asio::awaitable<void> Loop::store_frame(const CaptureGateOutcome& out, const CaptureTrigger& trigger) {
  const auto& r = *out.result;
  previous_hash_ = r.content_hash;
  last_frame_id_ = r.frame_id;
  last_capture_at_ = now();
  if (!out.elements_deduped && r.content_hash) dedup_refs_[in_.device_name] = {r.frame_id, *r.content_hash};
  if (in_.metrics) {
    ++in_.metrics->frames_captured;
    in_.metrics->record_frame_written(std::chrono::duration_cast<std::chrono::milliseconds>(r.duration));
  }
  if (in_.hot_frame_cache) co_await in_.hot_frame_cache->push_frame(in_.device_name, r, trigger);
}

asio::awaitable<void> Loop::apply_power_and_hd() {
  if (in_.power && in_.power->version() != power_version_) {
    power_version_ = in_.power->version();
    const PowerProfile p = in_.power->borrow();
    log::debug(kTarget, "applying power profile {} to monitor {}", power_tier_name(p.tier), id_);
    restore_min_ms_ = p.min_capture_interval_ms;
    min_ms_ = hd_override_ ? hd_interval_ : p.min_capture_interval_ms;
    idle_ms_ = p.idle_capture_interval_ms;
    quality_ = std::clamp<std::uint8_t>(std::min(quality_, p.snapshot_quality), 1, 100);
    if (in_.context && in_.context->snapshot_quality) in_.context->snapshot_quality->store(quality_);
    visual_base_ = adaptive_ = std::chrono::milliseconds(p.visual_check_interval_ms);
    threshold_ = p.visual_change_threshold;
    visual_enabled_ = p.visual_check_interval_ms != 0;
    screenshots_disabled_ = p.screenshots_disabled;
    if (p.screenshots_disabled) {
      log::info(kTarget, "power profile {}: screenshots disabled for monitor {} \u2014 a11y walk continues",
                power_tier_name(p.tier), id_);
    }
  }
  if (in_.hd) {
    const HdSession s = in_.hd->hd_session();
    hd_active_ = s.active;
    const std::uint64_t old = min_ms_;
    std::optional<std::uint64_t> next;
    if (!hd_override_ && s.active) {
      restore_min_ms_ = min_ms_;
      hd_override_ = true;
      hd_interval_ = s.interval_ms;
      next = s.interval_ms;
    } else if (hd_override_ && s.active && s.interval_ms != hd_interval_) {
      hd_interval_ = s.interval_ms;
      next = s.interval_ms;
    } else if (hd_override_ && !s.active) {
      hd_override_ = false;
      next = restore_min_ms_;
    }
    if (next) {
      log::info(kTarget, "high-fps: monitor {} {} min_capture_interval_ms {} -> {} ms", id_,
                s.active ? "dropping" : "restoring", old, *next);
      min_ms_ = *next;
    }
  }
  co_return;
}

asio::awaitable<std::optional<CaptureTrigger>> Loop::intake(Ids& ids) {
  Duration wait = kTick;
  if (held_) wait = std::min(wait, std::max(Duration::zero(), held_->due - now()));
  if (polling_only_) {
    if (idle_due()) co_return CaptureTrigger::of(CaptureTriggerKind::Idle);
    co_await runtime::sleep_for(wait);
    co_return std::nullopt;
  }
  catch_up_ = false;
  std::vector<TriggerMessage> batch;
  bool first = true;
  bool closed = false;
  auto take = [&](std::expected<TriggerMessage, runtime::RuntimeError> m) -> bool {
    if (m) {
      batch.push_back(std::move(*m));
      return true;
    }
    if (m.error().is(runtime::ErrorKind::lagged)) {
      if (first) {
        log::debug(kTarget, "trigger channel lagged by {} messages on monitor {}", m.error().missed, id_);
      } else {
        log::debug(kTarget, "trigger channel lagged by {} more messages on monitor {}", m.error().missed, id_);
      }
      drop({}, DropReason::Lagged, true);
      catch_up_ = true;
      return true;
    }
    if (m.error().is(runtime::ErrorKind::closed)) {
      log::warn(kTarget, "trigger channel closed for monitor {}, continuing with polling-only mode", id_);
      polling_only_ = true;
      closed = true;
    }
    return false;
  };
  auto got = co_await runtime::timeout(wait, in_.triggers->recv());
  if (got) {
    take(std::move(*got));
    first = false;
    while (!closed && take(in_.triggers->try_recv())) {
    }
  }
  std::vector<TriggerMessage> routed;
  for (auto& m : batch) {
    if (trigger_applies_to_monitor(rects_, own_rect_, m.trigger)) routed.push_back(std::move(m));
  }
  auto c = coalesce_triggers(routed);
  ids = std::move(c.ids);
  if (c.trigger) co_return c.trigger;
  if (catch_up_) co_return CaptureTrigger::of(CaptureTriggerKind::Manual);
  if (idle_due()) co_return CaptureTrigger::of(CaptureTriggerKind::Idle);
  co_return std::nullopt;
}

asio::awaitable<std::optional<CaptureTrigger>> Loop::visual_check() {
  last_visual_ = now();
  if (in_.window_filters) {
    screen::WindowFilters f;
    {
      std::lock_guard lk(in_.window_filters->mu);
      f = screen::window_filter_new(in_.window_filters->ignored_windows, in_.window_filters->included_windows,
                                    in_.window_filters->ignored_urls);
    }
    auto ids = screen::windows_to_exclude(f);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    visual_excluded_ = std::move(ids);
  }
  if (!comparer_) co_return std::nullopt;
  auto shot = co_await screen::capture_monitor_image(in_.monitor, visual_excluded_);
  if (!shot) {
    log::debug(kTarget, "visual check screenshot failed for monitor {}: {}", id_, shot.error().message);
    co_return std::nullopt;
  }
  const double diff = comparer_->compare_frames(shot->image);
  if (diff > threshold_) {
    adaptive_ = visual_base_;
    log::debug(kTarget, "visual change detected on monitor {} (diff={:.4}, threshold={:.4})", id_, diff, threshold_);
    co_return CaptureTrigger::of(CaptureTriggerKind::VisualChange);
  }
  adaptive_ = std::min<Duration>(adaptive_ * 2, std::max<Duration>(24s, visual_base_));
  co_return std::nullopt;
}

asio::awaitable<std::expected<void, CaptureError>> Loop::run() {
  auto ex = co_await asio::this_coro::executor;
  clock_ = runtime::shared_clock_for(ex);
  id_ = in_.monitor.id();
  if (in_.device_name.empty()) in_.device_name = fmt::format("monitor_{}", id_);
  if (!in_.focus) in_.focus = always_focused();
  identity_ = MonitorIdentity{id_, in_.monitor.stable_id()};
  own_rect_ = monitor_rect(in_.monitor.x(), in_.monitor.y(), in_.monitor.width(), in_.monitor.height());
  budget_ = std::make_shared<a11y::WalkBudget>(clock_);

  // 1-2.
  log::info(kTarget, "event-driven capture started for monitor {} (device: {})", id_, in_.device_name);
  const auto& cfg = in_.config;
  min_ms_ = restore_min_ms_ = cfg.min_capture_interval_ms;
  idle_ms_ = cfg.idle_capture_interval_ms;
  visual_enabled_ = cfg.visual_check_interval_ms != 0;
  visual_base_ = adaptive_ = std::chrono::milliseconds(cfg.visual_check_interval_ms);
  threshold_ = cfg.visual_change_threshold;
  quality_ = cfg.snapshot_quality;
  power_version_ = in_.power_version;
  last_capture_ = idle_ref_ = now();
  polling_only_ = !in_.triggers;

  // 3-4.
  std::vector<screen::MonitorHandle> monitors;
  if (in_.monitors) {
    monitors = *in_.monitors;
  } else {
    monitors = co_await screen::list_monitors();
  }
  for (const auto& m : monitors) rects_.push_back(monitor_rect(m.x(), m.y(), m.width(), m.height()));
  const std::uint64_t stagger = idle_stagger_ms(monitors, id_, idle_ms_);
  log::info(kTarget, "idle capture phase for monitor {}: next idle in {}ms across {} monitor(s)", id_, stagger,
            std::max<std::size_t>(1, monitors.size()));

  // 5.
  if (visual_enabled_) comparer_.emplace();
  last_visual_ = now();
  last_warm_ = (now().time_since_epoch() < 10s) ? now() : now() - 10s;
  last_capture_at_ = now();

  // 6-7. Start-up capture.
  if (events::SCREEN_IS_LOCKED.load() ||
      drm_precapture_check(in_.context && in_.context->pause_on_drm_content, std::nullopt) ||
      events::SCHEDULE_PAUSED.load()) {
    log::info(kTarget, "screen is locked on startup, skipping initial capture for monitor {}", id_);
  } else {
    co_await runtime::sleep_for(500ms);
    last_capture_ = now() - 500ms;
    const auto trigger = CaptureTrigger::of(CaptureTriggerKind::Manual);
    previous_hash_.reset();
    auto r = co_await run_gate(trigger, std::nullopt);
    if (!r) {
      log::warn(kTarget, "startup capture timed out after {} for monitor {}; continuing with live capture loop",
                capture::debug_duration(kGateDeadline), id_);
    } else if (r->kind == CaptureGateOutcome::Kind::Failed) {
      log::warn(kTarget, "startup capture failed for monitor {}: {}", id_, r->error ? r->error->message : "");
    } else {
      last_capture_ = idle_ref_ = now();
      if (comparer_ && r->image) comparer_->compare_frames(*r->image);
      if (r->kind == CaptureGateOutcome::Kind::Skipped) {
        if (in_.metrics) in_.metrics->record_dedup_skip();
      } else {
        co_await store_frame(*r, trigger);
        log::info(kTarget, "startup capture for monitor {}: frame_id={}, dur={}ms", id_, r->result->frame_id,
                  ms_of(r->result->duration));
      }
    }
  }

  // 8.
  idle_ref_ = stagger < idle_ms_ ? now() - std::chrono::milliseconds(idle_ms_ - stagger) : now();

  // 9. Main loop.
  for (;;) {
    // 1. Stop.
    if (in_.stop && in_.stop->load()) {
      log::info(kTarget, "event-driven capture stopping for monitor {}", id_);
      discard_held(DropReason::Other);
      log::info(kTarget, "event-driven capture loop exited for monitor {}", id_);
      co_return std::expected<void, CaptureError>{};
    }

    // 2. Focus.
    std::optional<CaptureTrigger> trigger;
    Ids ids;
    bool from_warm = false;
    const FocusState focus = in_.focus->focus_state(identity_);
    if (focus != FocusState::Focused) {
      discard_held(DropReason::Other);
      if (focus == FocusState::Dormant) {
        drop(drain_ids(), DropReason::Other);
        auto notify = in_.focus->monitor_notify(id_);
        if (notify) {
          co_await notify->notified_for(5s);
        } else {
          co_await runtime::sleep_for(5s);
        }
        continue;
      }
      if (now() - last_warm_ < 5s) {
        co_await runtime::sleep_for(kTick);
        continue;
      }
      last_warm_ = now();
      if (!comparer_) {
        co_await runtime::sleep_for(kTick);
        continue;
      }
      auto shot = co_await screen::capture_monitor_image(in_.monitor, visual_excluded_);
      if (!shot) {
        log::debug(kTarget, "warm visual check failed on monitor {}: {}", id_, shot.error().message);
        co_await runtime::sleep_for(kTick);
        continue;
      }
      const double diff = comparer_->compare_frames(shot->image);
      if (!(diff > threshold_)) {
        co_await runtime::sleep_for(kTick);
        continue;
      }
      log::debug(kTarget, "warm visual change on monitor {} (diff={:.4})", id_, diff);
      trigger = CaptureTrigger::of(CaptureTriggerKind::VisualChange);
      from_warm = true;
    }

    // 3. Pause.
    const bool locked = events::SCREEN_IS_LOCKED.load();
    const bool power_paused = in_.power && in_.power->inspect([](const PowerProfile& p) { return p.full_pause; });
    const bool drm = events::DRM_CONTENT_PAUSED.load();
    const bool schedule = events::SCHEDULE_PAUSED.load();
    if (locked || power_paused || drm || schedule) {
      if (!paused_) {
        log::info(kTarget,
                  "monitor {}: entering pause state (locked={}, power_paused={}, drm={}, schedule={}); releasing "
                  "capture stream",
                  id_, locked, power_paused, drm, schedule);
        paused_ = true;
      }
      discard_held(DropReason::Paused);
      drop(drain_ids(), DropReason::Paused);
      co_await runtime::sleep_for(kTick);
      continue;
    }
    if (paused_) {
      log::info(kTarget, "monitor {}: exiting pause state, capture resumes", id_);
      paused_ = false;
    }

    // 4. Stream invalidation.
    if (events::CAPTURE_INVALIDATE_REQUESTED.exchange(false)) {
      log::info(kTarget, "invalidating persistent streams after unlock/wake for monitor {}", id_);
      auto body = []() -> asio::awaitable<std::expected<void, std::string>> {
        try {
          co_await runtime::spawn_blocking([] { screen::invalidate_shareable_content_cache(); });
          co_return std::expected<void, std::string>{};
        } catch (const std::exception& e) {
          co_return std::unexpected(std::string(e.what()));
        }
      };
      auto h = runtime::spawn(ex, "invalidate_shareable_content_cache", body());
      auto r = co_await runtime::timeout(5s, h.join());
      if (!r) {
        log::warn(kTarget, "stream invalidation timed out after 5s, continuing");
      } else if (!*r) {
        log::warn(kTarget, "stream invalidation task failed: {}", r->error());
      } else if (!**r) {
        log::warn(kTarget, "stream invalidation task failed: {}", (**r).error());
      }
    }

    // 5-6.
    co_await apply_power_and_hd();

    // 7. Intake.
    if (!from_warm) trigger = co_await intake(ids);

    // 8. Switch hold.
    {
      auto h = apply_switch_hold(std::move(held_), std::move(trigger), std::move(ids), now());
      if (h.superseded) drop(*h.superseded, DropReason::Superseded);
      held_ = std::move(h.held);
      trigger = std::move(h.trigger);
      ids = std::move(h.ids);
    }

    // 9. Visual check.
    if (!trigger && !held_ && visual_enabled_ && !events::DRM_CONTENT_PAUSED.load() &&
        !events::SCHEDULE_PAUSED.load() && now() - last_capture_ >= std::chrono::milliseconds(min_ms_) &&
        now() - last_visual_ >= visual_base_ && now() - last_visual_ >= adaptive_) {
      const std::uint64_t activity = in_.user_activity_ms ? in_.user_activity_ms->load() : 0;
      const std::uint64_t since_input =
          activity == 0 ? std::numeric_limits<std::uint64_t>::max() : (wall_ms() > activity ? wall_ms() - activity : 0);
      const std::uint64_t base_ms = ms_of(visual_base_);
      const std::uint64_t need = base_ms > std::numeric_limits<std::uint64_t>::max() / 2
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : base_ms * 2;
      if (since_input >= need) trigger = co_await visual_check();
    }

    // 10.
    if (!trigger) continue;

    // 11. Switch reset.
    if (trigger->is_switch()) {
      previous_hash_.reset();
      dedup_refs_.erase(in_.device_name);
    }

    // 12. Debounce.
    if (now() - last_capture_ < std::chrono::milliseconds(min_ms_)) {
      if (trigger->kind == CaptureTriggerKind::Click || trigger->kind == CaptureTriggerKind::VisualChange) {
        log::debug(kTarget, "event capture debounced (trigger={}, monitor={})", trigger->label(), id_);
        if (!ids.empty() && in_.frame_linker) {
          if (last_frame_id_)
            linked(*last_frame_id_, ids);
          else
            drop(ids, DropReason::Other);
        }
        continue;
      }
      log::debug(kTarget, "event capture bypassing debounce (trigger={}, monitor={})", trigger->label(), id_);
    }

    // 13. DRM pre-check.
    {
      std::optional<std::string> app;
      if (trigger->kind == CaptureTriggerKind::AppSwitch) app = trigger->app_name;
      if (drm_precapture_check(in_.context && in_.context->pause_on_drm_content, app)) {
        log::debug(kTarget, "pre-capture DRM check blocked capture on monitor {}", id_);
        drop(ids, DropReason::Drm);
        co_await runtime::sleep_for(kTick);
        continue;
      }
    }

    // 14-15.
    if (in_.metrics) in_.metrics->record_capture_attempt();
    std::optional<std::int64_t> ref;
    if (previous_hash_ && *previous_hash_ != 0) {
      auto it = dedup_refs_.find(in_.device_name);
      if (it != dedup_refs_.end() && it->second.second == *previous_hash_) ref = it->second.first;
    }

    // 16-17.
    auto r = co_await run_gate(*trigger, ref);
    if (!r) {
      ++errors_;
      last_capture_ = idle_ref_ = now();
      log::warn(kTarget, "event capture timed out (trigger={}, monitor={}) \u2014 DB pool may be saturated",
                trigger->label(), id_);
      drop(ids, DropReason::CaptureError);
      continue;
    }
    if (r->kind == CaptureGateOutcome::Kind::Failed) {
      ++errors_;
      last_capture_ = idle_ref_ = now();
      const std::string err = r->error ? r->error->message : std::string();
      if (errors_ == 1) {
        log::error(kTarget, "event capture failed (trigger={}, monitor={}): {}", trigger->label(), id_, err);
      } else if (errors_ % 100 != 0) {
        log::debug(kTarget, "monitor {} capture error #{}: {}", id_, errors_, err);
      } else {
        log::warn(kTarget, "monitor {} capture still failing ({} consecutive errors): {}", id_, errors_, err);
      }
      drop(ids, DropReason::CaptureError);
      if (errors_ >= 3) co_await runtime::sleep_for(std::chrono::seconds(std::min<std::uint32_t>(errors_ / 3, 30)));
      continue;
    }
    last_capture_ = idle_ref_ = now();
    if (trigger->is_input()) adaptive_ = visual_base_;
    if (errors_ != 0) {
      log::info(kTarget, "monitor {} capture recovered after {} consecutive errors", id_, errors_);
      errors_ = 0;
    }
    if (comparer_ && r->image) comparer_->compare_frames(*r->image);
    if (r->kind == CaptureGateOutcome::Kind::Skipped) {
      if (in_.metrics) in_.metrics->record_dedup_skip();
      log::debug(kTarget, "capture skipped DB write for monitor {} (trigger={})", id_, trigger->label());
      if (last_frame_id_) linked(*last_frame_id_, ids);
      continue;
    }
    co_await store_frame(*r, *trigger);
    linked(r->result->frame_id, ids);
    log::debug(kTarget,
               "event capture: trigger={}, frame_id={}, text_source={}, dur={}ms, elements_deduped={}, monitor={}",
               trigger->label(), r->result->frame_id,
               r->result->text_source ? capture::text_source_label(*r->result->text_source) : std::string_view("None"),
               ms_of(r->result->duration), r->elements_deduped, id_);
  }
}

}  // namespace

std::shared_ptr<FocusSource> always_focused() { return std::make_shared<AlwaysFocused>(); }

FrameLinkerMessage FrameLinkerMessage::event_persisted(std::uint64_t corr_id, std::int64_t row_id) {
  FrameLinkerMessage m;
  m.kind = Kind::EventPersisted;
  m.corr_id = corr_id;
  m.row_id = row_id;
  return m;
}
FrameLinkerMessage FrameLinkerMessage::frame_captured(std::int64_t frame_id, std::vector<std::uint64_t> corr_ids) {
  FrameLinkerMessage m;
  m.kind = Kind::FrameCaptured;
  m.frame_id = frame_id;
  m.corr_ids = std::move(corr_ids);
  return m;
}
FrameLinkerMessage FrameLinkerMessage::triggers_dropped(DropReason reason, std::vector<std::uint64_t> corr_ids) {
  FrameLinkerMessage m;
  m.kind = Kind::TriggersDropped;
  m.reason = reason;
  m.corr_ids = std::move(corr_ids);
  return m;
}

std::string_view drop_reason_name(DropReason r) {
  switch (r) {
    case DropReason::Drm:
      return "Drm";
    case DropReason::Paused:
      return "Paused";
    case DropReason::Lagged:
      return "Lagged";
    case DropReason::CaptureError:
      return "CaptureError";
    case DropReason::Superseded:
      return "Superseded";
    case DropReason::Other:
      return "Other";
  }
  return "Other";
}

std::string_view power_tier_name(PowerTier t) {
  switch (t) {
    case PowerTier::Performance:
      return "Performance";
    case PowerTier::Balanced:
      return "Balanced";
    case PowerTier::Saver:
      return "Saver";
    case PowerTier::AudioPaused:
      return "AudioPaused";
    case PowerTier::FullPause:
      return "FullPause";
  }
  return "Performance";
}

PowerProfile PowerProfile::for_tier(PowerTier t) {
  using P = PowerProfile;
  using T = PowerTier;
  // tier, min, idle, visual check, threshold, quality cap, speech ratio, audio, screenshots, capture paused
  static const PowerProfile kTable[] = {
      P{T::Performance, 200, 30000, 3000, 0.05, 80, 0.02F, false, false, false},
      P{T::Balanced, 500, 60000, 10000, 0.1, 60, 0.05F, false, false, false},
      P{T::Saver, 1000, 120000, 30000, 0.15, 40, 0.1F, false, false, false},
      P{T::AudioPaused, 1000, 120000, 30000, 0.15, 40, 1.0F, true, true, false},
      P{T::FullPause, 2000, 300000, 60000, 0.2, 40, 1.0F, true, true, true},
  };
  return kTable[static_cast<std::size_t>(t)];
}

std::uint64_t idle_stagger_ms(const std::vector<screen::MonitorHandle>& monitors, std::uint32_t monitor_id,
                              std::uint64_t idle_interval_ms) {
  const std::uint64_t n = std::max<std::uint64_t>(1, monitors.size());
  std::vector<const screen::MonitorHandle*> sorted;
  for (const auto& m : monitors) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::tuple(a->x(), a->y(), a->id()) < std::tuple(b->x(), b->y(), b->id());
  });
  std::uint64_t index = monitor_id % n;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i]->id() == monitor_id) {
      index = i;
      break;
    }
  }
  const std::uint64_t k = index + 1;
  std::uint64_t product;
  if (idle_interval_ms != 0 && k > std::numeric_limits<std::uint64_t>::max() / idle_interval_ms) {
    product = std::numeric_limits<std::uint64_t>::max();
  } else {
    product = idle_interval_ms * k;
  }
  return std::max<std::uint64_t>(1, product / n);
}

asio::awaitable<std::expected<void, CaptureError>> event_driven_capture_loop(CaptureLoopInputs in) {
  auto loop = std::make_unique<Loop>(std::move(in));
  co_return co_await loop->run();
}

asio::awaitable<void> run_capture_task(CaptureLoopInputs in) {
  const std::uint32_t id = in.monitor.id();
  auto r = co_await event_driven_capture_loop(std::move(in));
  if (!r)
    log::error("vistrel_engine::vision_manager::manager", "Event-driven capture failed for monitor {}: {}", id,
               r.error());
  log::info("vistrel_engine::vision_manager::manager", "Event-driven capture for monitor {} exited", id);
}

}  // namespace vistrel::engine
