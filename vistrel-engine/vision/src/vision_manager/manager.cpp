#include "vistrel/engine/vision/manager.hpp"

#include <algorithm>

#include <boost/asio/awaitable.hpp>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/a11y/tree/walk.hpp"
#include "vistrel/core/pii_removal.hpp"
#include "vistrel/core/video/quality.hpp"
#include "vistrel/engine/vision/frame_linker_actor.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/screen/monitor_async.hpp"
#include "vistrel/settings/recording_settings.hpp"

namespace vistrel::engine {

namespace asio = boost::asio;
namespace {
constexpr std::string_view kTarget = "vistrel_engine::vision_manager::manager";

using Listing = std::expected<std::vector<screen::MonitorHandle>, screen::MonitorListError>;

asio::awaitable<Listing> screen_list() { co_return co_await screen::list_monitors_detailed(); }
asio::awaitable<std::optional<screen::MonitorHandle>> screen_get(std::uint32_t id) {
  co_return co_await screen::get_monitor_by_id(id);
}

TreeWalkFn platform_walk() {
  return [](const a11y::TreeWalkerConfig& config) {
    a11y::AxTreeWalker walker(config, a11y::platform(), runtime::real_clock());
    return walker.walk_focused_window();
  };
}
}  // namespace

VisionManagerConfig vision_manager_config(const settings::RecordingSettings& s, std::string output_path) {
  VisionManagerConfig c;
  c.idle_capture_interval_ms = s.idle_capture_interval_ms;
  c.visual_check_interval_ms = s.visual_check_interval_ms;
  c.visual_change_threshold = s.visual_change_threshold;
  c.min_capture_interval_ms = s.min_capture_interval_ms;
  c.output_path = std::move(output_path);
  c.monitor_ids = s.monitor_ids;
  c.use_all_monitors = s.use_all_monitors;
  c.video_quality = s.video_quality;
  c.ignored_windows = s.ignored_windows;
  c.included_windows = s.included_windows;
  c.ignored_urls = s.ignored_urls;
  for (const auto& l : s.languages) {
    if (auto lang = core::parse_language(l)) c.languages.push_back(*lang);
  }
  c.capture_on_keystroke = s.capture_on_keystroke;
  c.capture_on_clipboard = s.capture_on_clipboard;
  c.pause_on_drm_content = s.pause_on_drm_content;
  c.use_pii_removal = s.use_pii_removal;
  c.ignore_incognito_windows = s.ignore_incognito_windows;
  return c;
}

std::uint8_t preset_quality(std::string_view q) { return core::video::video_quality_jpeg(q); }

std::uint32_t preset_max_width(std::string_view q) {
  if (q == "low") return 1280;
  if (q == "high") return 3840;
  if (q == "max") return 0;
  return 1920;
}

std::uint8_t snapshot_quality_for(std::string_view video_quality, std::optional<std::uint8_t> profile_quality) {
  std::uint8_t q = preset_quality(video_quality);
  if (profile_quality && *profile_quality < q) q = *profile_quality;
  return std::clamp<std::uint8_t>(q, 1, 100);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  out += ']';
  return out;
}

std::string_view stable_id_tail(std::string_view text) {
  const auto pos = text.find('_');
  return pos == std::string_view::npos ? text : text.substr(pos + 1);
}

std::string_view status_name(VisionManagerStatus s) {
  switch (s) {
    case VisionManagerStatus::Stopped:
      return "Stopped";
    case VisionManagerStatus::Running:
      return "Running";
    case VisionManagerStatus::Stopping:
      return "Stopping";
  }
  return "Stopped";
}

std::shared_ptr<VisionManager> VisionManager::create(VisionManagerConfig config,
                                                     std::shared_ptr<db::DatabaseManager> db, VisionManagerDeps deps) {
  return std::shared_ptr<VisionManager>(new VisionManager(std::move(config), std::move(db), std::move(deps)));
}

VisionManager::VisionManager(VisionManagerConfig config, std::shared_ptr<db::DatabaseManager> db,
                             VisionManagerDeps deps)
    : config_(std::move(config)),
      db_(std::move(db)),
      deps_(std::move(deps)),
      trigger_tx_(runtime::broadcast::channel<TriggerMessage>(TRIGGER_CHANNEL_CAPACITY).first),
      frame_linker_tx_([this] {
        auto [tx, rx] = frame_linker_channel();
        spawn_frame_linker(db_, std::move(rx), frame_linker_stop_);
        return std::move(tx);
      }()) {
  config_.capture_on_keystroke = true;
  if (auto h = runtime::Handle::current()) runtime_ = *h;
  monitors_ = deps_.monitors;
  if (!monitors_.list) monitors_.list = [] { return screen_list(); };
  if (!monitors_.get_by_id) monitors_.get_by_id = [](std::uint32_t id) { return screen_get(id); };
  if (!deps_.capture_task) deps_.capture_task = [](CaptureLoopInputs in) { return run_capture_task(std::move(in)); };
  if (!deps_.hd_recorder) deps_.hd_recorder = [](HdRecorderInputs in) { return hd_recorder_loop(std::move(in)); };
  if (!deps_.walk) deps_.walk = platform_walk();
  if (!deps_.remove_passwords)
    deps_.remove_passwords = [](std::string_view s) { return core::pii_removal::remove_passwords(s); };
  if (!deps_.invalidate_content_cache)
    deps_.invalidate_content_cache = [] { screen::invalidate_shareable_content_cache(); };
  metrics_ = deps_.metrics ? deps_.metrics : screen::VisionPipelineMetrics::create();
  auto tracker = deps_.focus_tracker ? deps_.focus_tracker : start_focus_tracker();
  focus_controller_ = std::make_shared<FocusAwareController>(std::move(tracker));
}

VisionManager::~VisionManager() {
  frame_linker_stop_->store(true);
  std::lock_guard lk(tasks_mu_);
  for (auto& [id, h] : capture_tasks_) h.abort();
  for (auto& [id, h] : hd_tasks_) h.abort();
}

VisionManager& VisionManager::with_hot_frame_cache(std::shared_ptr<HotFrameCache> cache) {
  hot_frame_cache_ = std::move(cache);
  return *this;
}
VisionManager& VisionManager::with_power_profile(runtime::watch::Receiver<PowerProfile> profile) {
  power_profile_.reset();
  power_profile_.emplace(std::move(profile));
  return *this;
}
VisionManager& VisionManager::with_hd_controller(std::shared_ptr<HighFpsController> controller) {
  hd_controller_ = std::move(controller);
  return *this;
}

VisionManagerStatus VisionManager::status() const {
  std::shared_lock lk(status_mu_);
  return status_;
}

void VisionManager::set_status(VisionManagerStatus s) {
  std::unique_lock lk(status_mu_);
  status_ = s;
}

std::size_t VisionManager::capture_task_count() const {
  std::lock_guard lk(tasks_mu_);
  return capture_tasks_.size();
}

bool VisionManager::has_hd_task(std::uint32_t monitor_id) const {
  std::lock_guard lk(tasks_mu_);
  return hd_tasks_.contains(monitor_id);
}

template <class T>
runtime::JoinHandle<void> VisionManager::spawn_task(std::string name, asio::awaitable<T> body) {
  if (runtime_) return runtime::spawn(runtime_, std::move(name), std::move(body));
  return runtime::spawn(std::move(name), std::move(body));
}

bool VisionManager::is_monitor_allowed(const screen::MonitorHandle& monitor) const {
  if (allowlist_fallback_active_->load()) return true;
  return allow_list_accepts(monitor);
}

bool VisionManager::allow_list_accepts(const screen::MonitorHandle& monitor) const {
  if (config_.use_all_monitors) return true;
  const auto& ids = config_.monitor_ids;
  if (ids.empty()) return true;
  if (ids.size() == 1 && ids.front() == "default") return monitor.is_primary();
  const std::string stable = monitor.stable_id();
  const std::string decimal = std::to_string(monitor.id());
  const std::string_view tail = stable_id_tail(stable);
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& entry) {
    return entry == stable || entry == decimal || stable_id_tail(entry) == tail;
  });
}

asio::awaitable<std::expected<void, VisionError>> VisionManager::start() {
  {
    std::unique_lock lk(status_mu_);
    if (status_ == VisionManagerStatus::Running) {
      log::debug(kTarget, "VisionManager already running");
      co_return std::expected<void, VisionError>{};
    }
    log::info(kTarget, "Starting VisionManager");
    status_ = VisionManagerStatus::Running;
  }

  Listing listed = co_await monitors_.list();
  std::vector<screen::MonitorHandle> monitors = listed ? std::move(*listed) : std::vector<screen::MonitorHandle>{};
  const std::size_t enumerated = monitors.size();
  for (const auto& m : monitors) {
    if (is_monitor_allowed(m)) {
      auto r = co_await start_monitor(m.id());
      if (!r) log::warn(kTarget, "Failed to start recording on monitor {}: {}", m.id(), r.error());
    } else {
      log::info(kTarget, "Skipping monitor {} ({}) \u2014 not in allowed list", m.id(), m.stable_id());
    }
  }
  std::size_t started = capture_task_count();
  if (started != 0) {
    log::info(kTarget, "VisionManager started with {}/{} monitor(s)", started, enumerated);
    co_return std::expected<void, VisionError>{};
  }

  if (enumerated != 0 && !config_.use_all_monitors) {
    log::warn(kTarget,
              "VisionManager: allowlist {} matched 0/{} display(s) \u2014 falling back to all connected monitors "
              "(stale monitor_ids?)",
              quoted_list(config_.monitor_ids), enumerated);
    allowlist_fallback_active_->store(true);
    Listing again = co_await monitors_.list();
    std::vector<screen::MonitorHandle> second = again ? std::move(*again) : std::vector<screen::MonitorHandle>{};
    for (const auto& m : second) {
      auto r = co_await start_monitor(m.id());
      if (!r)
        log::warn(kTarget, "Failed to start recording on monitor {} during stale-id fallback: {}", m.id(), r.error());
    }
    started = capture_task_count();
    if (started != 0) {
      log::info(kTarget, "VisionManager started via stale monitor_ids fallback ({}/{} monitor(s))", started,
                enumerated);
      co_return std::expected<void, VisionError>{};
    }
    allowlist_fallback_active_->store(false);
  }

  set_status(VisionManagerStatus::Stopped);
  log::warn(kTarget,
            "VisionManager: no monitors matched the allowed list ({} enumerated, 0 started) \u2014 stale monitor_ids?",
            enumerated);
  co_return std::unexpected(VisionError{
      VisionErrorKind::no_monitor,
      {},
      fmt::format("no monitors matched the allowed list (monitorIds may be stale: {} enumerated, 0 started)",
                  enumerated)});
}

asio::awaitable<std::expected<void, VisionError>> VisionManager::start_monitor(std::uint32_t monitor_id) {
  {
    std::lock_guard lk(tasks_mu_);
    if (capture_tasks_.contains(monitor_id)) {
      log::debug(kTarget, "Monitor {} is already recording", monitor_id);
      co_return std::expected<void, VisionError>{};
    }
  }
  std::optional<screen::MonitorHandle> found = co_await monitors_.get_by_id(monitor_id);
  if (!found)
    co_return std::unexpected(
        VisionError{VisionErrorKind::monitor_not_found, {}, fmt::format("Monitor {} not found", monitor_id)});
  const screen::MonitorHandle monitor = std::move(*found);
  log::info(kTarget, "Starting vision recording for monitor {} ({}x{})", monitor_id, monitor.width(), monitor.height());

  const std::string device_name = fmt::format("monitor_{}", monitor_id);
  const std::filesystem::path folder = fmt::format("{}/data", config_.output_path);
  std::optional<std::uint8_t> profile_quality;
  if (power_profile_) profile_quality = power_profile_->borrow().snapshot_quality;
  const std::uint8_t quality = snapshot_quality_for(config_.video_quality, profile_quality);
  const std::uint32_t max_width = preset_max_width(config_.video_quality);
  screen::set_max_capture_width(max_width);

  EventDrivenCaptureConfig loop_config;
  loop_config.min_capture_interval_ms = config_.min_capture_interval_ms.value_or(200);
  loop_config.idle_capture_interval_ms = config_.idle_capture_interval_ms.value_or(30000);
  loop_config.visual_check_interval_ms = config_.visual_check_interval_ms.value_or(3000);
  loop_config.visual_change_threshold = config_.visual_change_threshold.value_or(0.05);
  loop_config.snapshot_quality = preset_quality(config_.video_quality);
  loop_config.enabled = true;
  loop_config.capture_on_keystroke = config_.capture_on_keystroke.value_or(true);
  loop_config.capture_on_clipboard = config_.capture_on_clipboard.value_or(true);

  CaptureContext ctx;
  ctx.monitor = monitor;
  ctx.device_name = device_name;
  ctx.monitor_id = monitor_id;
  ctx.settings.ignored_windows = config_.ignored_windows;
  ctx.settings.included_windows = config_.included_windows;
  ctx.settings.ignored_urls = config_.ignored_urls;
  ctx.settings.walker.ignored_windows = config_.ignored_windows;
  ctx.settings.walker.included_windows = config_.included_windows;
  ctx.settings.walker.monitor_bounds = {static_cast<double>(monitor.x()), static_cast<double>(monitor.y()),
                                        static_cast<double>(monitor.width()), static_cast<double>(monitor.height())};
  ctx.settings.walker.ignore_private_windows = config_.ignore_incognito_windows;
  ctx.snapshot = screen::SnapshotSettings{folder, max_width, quality};
  ctx.snapshot_quality = std::make_shared<std::atomic<std::uint8_t>>(quality);
  ctx.ocr_languages = config_.languages;
  ctx.db = db_;
  ctx.use_pii_removal = config_.use_pii_removal;
  ctx.pause_on_drm_content = config_.pause_on_drm_content;
  ctx.remove_passwords = deps_.remove_passwords;
  ctx.walk = deps_.walk;
  ctx.walk_metrics = deps_.walk_metrics;
  auto context = make_capture_context(std::move(ctx));
  if (!context)
    co_return std::unexpected(
        VisionError{VisionErrorKind::capture_refused,
                    {},
                    fmt::format("Monitor {}: capture settings refused: {}", monitor_id, context.error().message)});

  // One HD recorder per display: a leftover one (its capture task was reaped) goes first.
  {
    HdRecorderInputs hd;
    hd.monitor = monitor;
    hd.device_name = device_name;
    hd.db = db_;
    hd.controller = hd_controller_;
    hd.snapshot_dir = folder;
    hd.ignored_windows = config_.ignored_windows;
    hd.included_windows = config_.included_windows;
    hd.ignored_urls = config_.ignored_urls;
    auto handle = spawn_task(fmt::format("hd-recorder-{}", monitor_id), deps_.hd_recorder(std::move(hd)));
    std::lock_guard lk(tasks_mu_);
    auto it = hd_tasks_.find(monitor_id);
    if (it != hd_tasks_.end()) {
      it->second.abort();
      it->second = std::move(handle);
    } else {
      hd_tasks_.emplace(monitor_id, std::move(handle));
    }
  }

  log::info(kTarget, "Starting event-driven capture for monitor {} (device: {})", monitor_id, device_name);
  CaptureLoopInputs in;
  in.monitor = monitor;
  in.device_name = device_name;
  in.context = std::move(*context);
  auto filters = std::make_shared<WindowFilterSettings>();
  filters->ignored_windows = config_.ignored_windows;
  filters->included_windows = config_.included_windows;
  filters->ignored_urls = config_.ignored_urls;
  in.window_filters = std::move(filters);
  in.user_activity_ms = deps_.user_activity_ms;
  in.triggers.emplace(trigger_tx_.subscribe());
  in.stop = std::make_shared<std::atomic<bool>>(false);
  in.metrics = metrics_;
  in.hot_frame_cache = hot_frame_cache_;
  in.frame_linker = frame_linker_tx_;
  in.focus = focus_controller_;
  in.hd = hd_controller_;
  if (power_profile_) {
    in.power.emplace(*power_profile_);
    in.power_version = power_profile_->seen_version();
  }
  in.config = loop_config;
  auto handle = spawn_task(fmt::format("capture-{}", monitor_id), deps_.capture_task(std::move(in)));
  std::lock_guard lk(tasks_mu_);
  capture_tasks_.insert_or_assign(monitor_id, std::move(handle));
  co_return std::expected<void, VisionError>{};
}

asio::awaitable<std::vector<std::uint32_t>> VisionManager::end_fallback_if_matched(
    const std::vector<screen::MonitorHandle>& listed) {
  std::vector<std::uint32_t> stopped;
  if (!allowlist_fallback_active_->load()) co_return stopped;
  const bool matches = std::any_of(listed.begin(), listed.end(), [&](const auto& m) { return allow_list_accepts(m); });
  if (!matches) co_return stopped;
  allowlist_fallback_active_->store(false);
  for (const auto& m : listed) {
    bool running = false;
    {
      std::lock_guard lk(tasks_mu_);
      running = capture_tasks_.contains(m.id());
    }
    if (!running || allow_list_accepts(m)) continue;
    log::info(kTarget, "Stopping monitor {} \u2014 allow list matches again", m.id());
    (void)co_await stop_monitor(m.id());
    stopped.push_back(m.id());
  }
  co_return stopped;
}

asio::awaitable<std::expected<void, VisionError>> VisionManager::stop_monitor(std::uint32_t monitor_id) {
  std::optional<runtime::JoinHandle<void>> capture;
  {
    std::lock_guard lk(tasks_mu_);
    if (auto it = hd_tasks_.find(monitor_id); it != hd_tasks_.end()) {
      it->second.abort();
      hd_tasks_.erase(it);
    }
    if (auto it = capture_tasks_.find(monitor_id); it != capture_tasks_.end()) {
      capture.emplace(std::move(it->second));
      capture_tasks_.erase(it);
    }
  }
  if (!capture) {
    log::debug(kTarget, "Monitor {} was not recording", monitor_id);
    co_return std::expected<void, VisionError>{};
  }
  log::info(kTarget, "Stopping vision recording for monitor {}", monitor_id);
  capture->abort();
  auto joined = co_await runtime::timeout(CAPTURE_ABORT_WAIT, capture->join());
  if (!joined && joined.error().is(runtime::ErrorKind::timed_out))
    log::warn(kTarget, "monitor {} capture task did not finish within 3s after abort, moving on", monitor_id);
  co_return std::expected<void, VisionError>{};
}

asio::awaitable<std::expected<void, VisionError>> VisionManager::stop() {
  {
    std::unique_lock lk(status_mu_);
    if (status_ == VisionManagerStatus::Stopped) {
      log::debug(kTarget, "VisionManager already stopped");
      co_return std::expected<void, VisionError>{};
    }
    log::info(kTarget, "Stopping VisionManager");
    status_ = VisionManagerStatus::Stopping;
  }
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lk(tasks_mu_);
    for (const auto& [id, h] : capture_tasks_) ids.push_back(id);
  }
  for (auto id : ids) {
    auto r = co_await stop_monitor(id);
    if (!r) log::warn(kTarget, "Failed to stop recording on monitor {}: {}", id, r.error());
  }
  deps_.invalidate_content_cache();
  co_await runtime::sleep_for(STOP_SETTLE);
  focus_controller_->shutdown();
  set_status(VisionManagerStatus::Stopped);
  co_return std::expected<void, VisionError>{};
}

asio::awaitable<std::expected<void, VisionError>> VisionManager::shutdown() {
  log::info(kTarget, "Shutting down VisionManager");
  co_return co_await stop();
}

asio::awaitable<std::vector<std::uint32_t>> VisionManager::active_monitor_ids() {
  std::vector<std::pair<std::uint32_t, runtime::JoinHandle<void>>> ended;
  std::vector<std::uint32_t> live;
  {
    std::lock_guard lk(tasks_mu_);
    for (auto it = capture_tasks_.begin(); it != capture_tasks_.end();) {
      if (it->second.is_finished()) {
        ended.emplace_back(it->first, std::move(it->second));
        it = capture_tasks_.erase(it);
      } else {
        live.push_back(it->first);
        ++it;
      }
    }
  }
  for (auto& [id, handle] : ended) {
    // The task has finished: join answers at once.
    auto outcome = co_await handle.join();
    if (outcome) {
      log::debug(kTarget,
                 "monitor {} capture task exited (see prior error log for cause), will be restarted by monitor watcher",
                 id);
    } else if (outcome.error().is(runtime::ErrorKind::cancelled)) {
      log::info(kTarget, "monitor {} capture task was cancelled", id);
    } else {
      log::error(kTarget, "monitor {} capture task panicked: {}, will be restarted by monitor watcher", id,
                 outcome.error().message.empty() ? outcome.error().to_string() : outcome.error().message);
    }
  }
  co_return live;
}

std::string_view kind_name(VisionErrorKind kind) noexcept {
  switch (kind) {
    case VisionErrorKind::no_monitor:
      return "no_monitor";
    case VisionErrorKind::monitor_not_found:
      return "monitor_not_found";
    case VisionErrorKind::capture_refused:
      return "capture_refused";
  }
  return "unknown";
}

}  // namespace vistrel::engine
