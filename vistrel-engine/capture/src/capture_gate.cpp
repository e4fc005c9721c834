#include "vistrel/engine/capture/capture_gate.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "vistrel/a11y/tree/metrics.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/engine/capture/drm_detector.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/screen/screenshot.hpp"

namespace vistrel::engine {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::event_driven_capture";
constexpr std::string_view kWalkTarget = "vistrel_capture::paired_capture";

struct FocusedAppCache {
  std::mutex mu;
  bool initialised = false;
  std::optional<std::string> name;
  runtime::Instant at{};
};
FocusedAppCache& focused_app_cache() {
  static FocusedAppCache c;
  return c;
}

struct TerminalThrottle {
  std::mutex mu;
  std::unordered_map<std::string, runtime::Instant> last;
};
TerminalThrottle& terminal_ocr_throttle() {
  static TerminalThrottle t;
  return t;
}

std::string opt_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

CaptureGateOutcome skipped(std::optional<screen::RgbaFrame> image) {
  CaptureGateOutcome o;
  o.kind = CaptureGateOutcome::Kind::Skipped;
  o.image = std::move(image);
  return o;
}
CaptureGateOutcome failed(CaptureError e) {
  CaptureGateOutcome o;
  o.kind = CaptureGateOutcome::Kind::Failed;
  o.error = std::move(e);
  return o;
}

// Runs `job` on the blocking pool as a task of its own, so that a caller whose deadline passes
// stops waiting at once while the job finishes unobserved.
template <class T>
asio::awaitable<std::expected<T, std::string>> run_detached_blocking(std::string name, std::function<T()> job) {
  auto body = [](std::function<T()> fn) -> asio::awaitable<std::expected<T, std::string>> {
    try {
      T v = co_await runtime::spawn_blocking(std::move(fn));
      co_return v;
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    } catch (...) {
      co_return std::unexpected(std::string("unknown failure"));
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto handle = runtime::spawn(ex, std::move(name), body(std::move(job)));
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(joined.error().to_string());
  co_return std::move(*joined);
}

std::optional<std::string> resolve_focused_app(const CaptureContext& ctx, runtime::Clock& clock) {
  auto& cache = focused_app_cache();
  const auto now = clock.now();
  {
    std::lock_guard lk(cache.mu);
    if (!cache.initialised) {
      cache.initialised = true;
      cache.at = now - 2s;
    }
    if (cache.at > now || now - cache.at < 1s) return cache.name;
  }
  const auto started = now;
  std::optional<std::string> name;
  if (ctx.frontmost) {
    name = ctx.frontmost();
  } else {
    name = screen::frontmost_window_scan().name;
  }
  std::lock_guard lk(cache.mu);
  cache.name = name;
  cache.at = started;
  return name;
}

}  // namespace

void set_screen_locked_flags(bool locked) {
  events::SCREEN_IS_LOCKED.store(locked);
  events::AUDIO_SCREEN_LOCKED.store(locked);
}

std::expected<std::shared_ptr<const CaptureContext>, CaptureError> make_capture_context(CaptureContext ctx) {
  using K = CaptureError::Kind;
  if (ctx.use_pii_removal && !ctx.remove_passwords)
    return std::unexpected(
        CaptureError::make(K::Configuration, "use_pii_removal is on but no password pass is available"));
  if (!ctx.walk) return std::unexpected(CaptureError::make(K::Configuration, "no tree walker is available"));
  if (!ctx.db) return std::unexpected(CaptureError::make(K::Configuration, "no database handle"));
  if (ctx.device_name.empty()) ctx.device_name = fmt::format("monitor_{}", ctx.monitor_id);
  return std::make_shared<const CaptureContext>(std::move(ctx));
}

bool is_black_frame(const screen::RgbaFrame& image) {
  if (image.width == 0 || image.height == 0) return true;
  const std::uint32_t sx = std::max(1u, image.width / 15), sy = std::max(1u, image.height / 15);
  std::uint64_t dark = 0, all = 0;
  for (std::uint32_t y = 0; y < image.height; y += sy) {
    for (std::uint32_t x = 0; x < image.width; x += sx) {
      const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
      if (i + 2 >= image.data.size()) continue;
      ++all;
      if (static_cast<unsigned>(image.data[i]) + image.data[i + 1] + image.data[i + 2] < 15) ++dark;
    }
  }
  if (all == 0) return true;
  return static_cast<double>(dark) / static_cast<double>(all) > 0.95;
}

asio::awaitable<CaptureGateOutcome> capture_gate(CaptureGateRequest req) {
  auto ex = co_await asio::this_coro::executor;
  auto& clock = runtime::clock_for(ex);
  const CaptureContext& ctx = *req.context;
  const std::uint32_t mid = ctx.monitor_id;
  const std::string label(req.trigger.label());

  // 1-2.
  const auto captured_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.system_now());
  const bool checkpoint = req.trigger.is_checkpoint();

  // 3. Windows to leave out.
  auto filters =
      screen::window_filter_new(ctx.settings.ignored_windows, ctx.settings.included_windows, ctx.settings.ignored_urls);
  auto excluded = screen::windows_to_exclude(filters);
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());

  // 4. Screenshot.
  auto shot = co_await screen::capture_monitor_image(ctx.monitor, std::move(excluded));
  if (!shot) co_return failed(CaptureError::make(CaptureError::Kind::Screenshot, shot.error().message));
  log::debug(kTarget, "screenshot captured in {} for monitor {}",
             capture::debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(shot->duration)), mid);
  screen::RgbaFrame image = std::move(shot->image);

  // 5. Black frame.
  if (is_black_frame(image)) {
    log::debug(
        kTarget,
        "captured frame is mostly black on monitor {} \u2014 skipping DB write (likely ignored window covering screen)",
        mid);
    co_return skipped(std::move(image));
  }

  // 6-7.
  a11y::TreeWalkerConfig walker = ctx.settings.walker;
  std::optional<std::string> focused_name;
  if (req.trigger.kind == CaptureTriggerKind::AppSwitch) {
    focused_name = req.trigger.app_name;
  } else {
    focused_name = resolve_focused_app(ctx, clock);
  }
  if (focused_name && focused_name->empty()) focused_name.reset();

  // 8. Terminal OCR throttle.
  if (focused_name && capture::is_terminal_app(*focused_name)) {
    const auto key = core::window_text_lower(*focused_name);
    const auto now = clock.now();
    bool throttled = false;
    {
      auto& t = terminal_ocr_throttle();
      std::lock_guard lk(t.mu);
      auto it = t.last.find(key);
      if (it == t.last.end() || (it->second <= now && now - it->second >= 30s)) {
        t.last[key] = now;
      } else {
        throttled = true;
      }
    }
    if (throttled) {
      if (checkpoint) {
        log::debug(kTarget, "terminal OCR throttle: allowing checkpoint {} capture for {}", label, *focused_name);
      } else {
        log::debug(kTarget, "terminal OCR throttle: skipping {} capture (within 30s of previous)", *focused_name);
        co_return skipped(std::move(image));
      }
    }
  }

  // 9. Walk budget.
  if (focused_name && req.walk_budget) {
    const auto d = req.walk_budget->decide(*focused_name);
    if (!d.allowed) {
      if (checkpoint) {
        log::debug(kTarget, "walk budget: allowing checkpoint {} capture for {} despite tier={}", label, *focused_name,
                   d.tier);
      } else {
        log::debug(kTarget, "walk budget: throttling tree walk for {} (tier={}) \u2014 skipping capture", *focused_name,
                   d.tier);
        co_return skipped(std::move(image));
      }
    }
    walker.max_nodes = d.max_nodes;
    walker.walk_timeout = d.timeout;
  }

  // 10. Tree walk.
  TreeWalkFn walk = ctx.walk;
  std::shared_ptr<a11y::TreeWalkerMetrics> walk_metrics = ctx.walk_metrics;
  // Counted where it ran: a walk whose gate stopped waiting still happened.
  std::function<a11y::TreeWalkOutcome()> job = [walk, walker, walk_metrics]() -> a11y::TreeWalkOutcome {
    auto r = walk(walker);
    if (walk_metrics) walk_metrics->record_outcome(r);
    if (!r) {
      log::warn(kWalkTarget, "tree walk failed: {}", r.error());
      return a11y::WalkNotFound{};
    }
    if (auto* f = std::get_if<a11y::WalkFound>(&*r)) {
      const auto& s = f->snapshot;
      const auto structured =
          std::count_if(s.nodes.begin(), s.nodes.end(), [](const auto& n) { return n.bounds.has_value(); });
      log::debug(kWalkTarget, "tree walk: app={}, window={}, text_len={}, nodes={}, structured_nodes={}, dur={}",
                 s.app_name, s.window_name, s.text.size(), s.nodes.size(), structured,
                 capture::debug_duration(s.walk_duration));
    } else if (auto* k = std::get_if<a11y::WalkSkipped>(&*r)) {
      log::debug(kWalkTarget, "tree walk: window skipped ({})", k->reason);
    } else {
      log::debug(kWalkTarget, "tree walk: no focused window found");
    }
    return std::move(*r);
  };
  auto walked = co_await run_detached_blocking<a11y::TreeWalkOutcome>("capture_tree_walk", std::move(job));
  if (!walked) {
    co_return failed(
        CaptureError::make(CaptureError::Kind::Walk, fmt::format("tree walk task failed: {}", walked.error())));
  }
  a11y::TreeWalkOutcome outcome = std::move(*walked);

  std::optional<a11y::TreeSnapshot> snapshot;
  if (auto* f = std::get_if<a11y::WalkFound>(&outcome)) snapshot = std::move(f->snapshot);

  // 11. Record the walk.
  if (snapshot && req.walk_budget) {
    req.walk_budget->record_walk(snapshot->app_name, snapshot->walk_duration, snapshot->truncated);
    if (snapshot->walk_duration > 100ms) {
      const auto d = req.walk_budget->decide(snapshot->app_name);
      log::debug(kTarget, "walk budget: {}ms for {} \u2192 tier={} (next: max_nodes={}, timeout={}ms)",
                 std::chrono::duration_cast<std::chrono::milliseconds>(snapshot->walk_duration).count(),
                 snapshot->app_name, d.tier, d.max_nodes,
                 std::chrono::duration_cast<std::chrono::milliseconds>(d.timeout).count());
    }
  }

  // 12. Filtered.
  if (auto* k = std::get_if<a11y::WalkSkipped>(&outcome)) {
    log::debug(kTarget, "skipping capture: window filtered ({}) on monitor {}", k->reason, mid);
    co_return skipped(std::move(image));
  }

  // 13-14.
  const auto ignored = core::compile_window_patterns(ctx.settings.ignored_windows);
  if (std::holds_alternative<a11y::WalkNotFound>(outcome) && focused_name) {
    if (core::window_matches_any_pattern(ignored, core::window_text_lower(*focused_name), "")) {
      log::debug(kTarget,
                 "skipping capture: focused app '{}' matches ignored window on monitor {} (tree walk was NotFound)",
                 *focused_name, mid);
      co_return skipped(std::move(image));
    }
  }

  // 15. Content dedup.
  if (!req.hd_capture_active && req.trigger.kind == CaptureTriggerKind::Click &&
      clock.now() - req.last_capture_at < 30s && snapshot && !snapshot->text.empty()) {
    const auto hash = static_cast<std::int64_t>(snapshot->content_hash);
    if (hash != 0 && req.previous_content_hash && *req.previous_content_hash == hash) {
      log::debug(kTarget, "content dedup: skipping capture for monitor {} (hash={}, trigger={})", mid, hash, label);
      if (ctx.walk_metrics) ctx.walk_metrics->record_deduped();
      co_return skipped(std::move(image));
    }
  }

  // 16. Frame metadata.
  std::optional<std::string> app_name, window_name, browser_url, document_path;
  if (snapshot) {
    app_name = snapshot->app_name;
    window_name = snapshot->window_name;
    browser_url = snapshot->browser_url;
    document_path = snapshot->document_path;
  } else if (focused_name) {
    app_name = focused_name;
  }
  if (req.trigger.kind == CaptureTriggerKind::AppSwitch && !req.trigger.app_name.empty()) {
    if (!app_name || *app_name != req.trigger.app_name) {
      log::debug(kTarget, "focused app mismatch on app_switch: trigger='{}', tree={}; using trigger value",
                 req.trigger.app_name, opt_debug(app_name));
      app_name = req.trigger.app_name;
    }
  }
  if (req.trigger.kind == CaptureTriggerKind::WindowFocus && !req.trigger.window_title.empty()) {
    if (!window_name || *window_name != req.trigger.window_title) {
      log::debug(kTarget, "focused window mismatch on window_focus: trigger='{}', tree={}; using trigger value",
                 req.trigger.window_title, opt_debug(window_name));
      window_name = req.trigger.window_title;
    }
  }

  // 17. Lock screen.
  if (app_name) {
    const auto lower = core::window_text_lower(*app_name);
    if (lower == "loginwindow" || lower == "screensaverengine" || lower == "lockscreen") {
      log::warn(kTarget, "skipping capture: lock screen app '{}' on monitor {}", *app_name, mid);
      if (ctx.lock_hook) ctx.lock_hook(true);
      co_return skipped(std::move(image));
    }
    if (events::SCREEN_IS_LOCKED.load() && ctx.lock_hook) {
      log::debug(kTarget, "screen unlocked: app '{}' detected on monitor {}", *app_name, mid);
      ctx.lock_hook(false);
    }
  } else if (events::SCREEN_IS_LOCKED.load()) {
    log::warn(kTarget, "skipping capture: no app detected and screen is locked on monitor {}", mid);
    co_return skipped(std::move(image));
  }

  // 18. Ignored patterns.
  {
    const auto a = app_name ? core::window_text_lower(*app_name) : std::string();
    const auto w = window_name ? core::window_text_lower(*window_name) : std::string();
    if (core::window_matches_any_pattern(ignored, a, w)) {
      log::debug(kTarget, "skipping capture: resolved app='{}' / window='{}' matches ignored pattern on monitor {}", a,
                 w, mid);
      co_return skipped(std::move(image));
    }
  }

  // 19. DRM.
  if (drm_foreground_check(ctx.pause_on_drm_content, app_name, browser_url)) co_return skipped(std::move(image));

  // 20. Paired capture.
  auto shared = std::make_shared<const screen::RgbaFrame>(std::move(image));
  capture::PairedCaptureContext pc;
  pc.db = ctx.db;
  pc.ocr_languages = ctx.ocr_languages;
  pc.snapshot_settings = ctx.snapshot;
  if (ctx.snapshot_quality) pc.snapshot_settings.quality = ctx.snapshot_quality->load();
  pc.image = shared;
  pc.device_name = ctx.device_name;
  pc.capture_trigger = label;
  pc.app_name = app_name;
  pc.window_name = window_name;
  pc.browser_url = browser_url;
  pc.document_path = document_path;
  pc.captured_at = captured_at;
  pc.monitor_id = mid;
  pc.focused = true;
  pc.use_pii_removal = ctx.use_pii_removal;
  pc.remove_passwords = ctx.remove_passwords;
  pc.screenshot_disabled = req.screenshot_disabled;
  pc.elements_ref_frame_id = req.elements_ref_frame_id;
  const bool walked_window = snapshot.has_value();
  auto stored = co_await capture::paired_capture_insert(std::move(pc), std::move(snapshot));
  if (!stored) co_return failed(std::move(stored.error()));
  if (walked_window && ctx.walk_metrics) ctx.walk_metrics->record_stored();

  // 21.
  CaptureGateOutcome out;
  out.kind = CaptureGateOutcome::Kind::Captured;
  out.result = std::move(*stored);
  out.elements_deduped = req.elements_ref_frame_id.has_value();
  if (shared.use_count() == 1) {
    out.image = std::move(const_cast<screen::RgbaFrame&>(*shared));
  } else {
    out.image = *shared;
  }
  co_return out;
}

namespace detail {
void reset_gate_state() {
  {
    auto& c = focused_app_cache();
    std::lock_guard lk(c.mu);
    c.initialised = false;
    c.name.reset();
  }
  auto& t = terminal_ocr_throttle();
  std::lock_guard lk(t.mu);
  t.last.clear();
}
}  // namespace detail

}  // namespace vistrel::engine
