#include "vistrel/engine/monitors/sleep_monitor.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/http_client.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/engine/monitors/permission_monitor.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::engine::monitors {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::sleep_monitor";

struct Monitor {
  std::mutex mu;
  bool running = false;
  SleepMonitorOptions options;
  std::optional<runtime::Handle> rt;
  std::optional<runtime::JoinHandle<void>> poll;
  std::vector<runtime::JoinHandle<void>> wake_tasks;
  sck_capture::Subscription displays;
  bool queue_paused_by_us = false;
  std::string backend = "logind";
};

Monitor& monitor() {
  static Monitor m;
  return m;
}

void store_locked(bool locked) { events::AUDIO_SCREEN_LOCKED.store(locked); }

bool session_locked(const std::shared_ptr<platform::SessionPlatform>& s) { return s && s->screen_locked(); }

void unlocked_transition() {
  events::CAPTURE_INVALIDATE_REQUESTED.store(true);
  events::SCREEN_UNLOCK_NOTIFY.notify_one();
}

void on_screen_locked() {
  events::SCREEN_IS_LOCKED.exchange(true);
  store_locked(true);
}

void on_screen_unlocked() {
  const bool was = events::SCREEN_IS_LOCKED.exchange(false);
  store_locked(false);
  if (was) unlocked_transition();
}

void mark_queue_paused(bool paused) {
  auto& m = monitor();
  std::lock_guard lk(m.mu);
  m.queue_paused_by_us = paused;
}

void on_system_will_sleep() {
  log::info(kTarget, "System is going to sleep");
  events::SCREEN_IS_LOCKED.store(true);
  store_locked(true);
  db::write_queue_pause();
  mark_queue_paused(true);
  analytics::capture_event("system_will_sleep", nlohmann::json{{"platform", "linux"}});
}

boost::asio::awaitable<WakeHealth> probe_health(std::uint16_t port, std::optional<std::string> key) {
  auto job = [port, key]() -> std::expected<core::HttpResponse, core::HttpClientError> {
    core::HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/health", port);
    req.timeout = std::chrono::seconds(5);
    req.connect_timeout = std::chrono::seconds(5);
    if (key) req.headers.emplace_back("Authorization", "Bearer " + *key);
    // The local key goes to this machine only, never to a proxy the environment names.
    core::HttpClientOptions direct;
    direct.direct = true;
    return core::curl_http_client(std::move(direct))->send(req);
  };
  auto got = co_await runtime::spawn_blocking(std::move(job));
  if (!got) {
    log::warn(kTarget, "Failed to check health after wake: {}", got.error().to_string());
    co_return WakeHealth{};
  }
  co_return wake_health_of(got->body);
}

boost::asio::awaitable<void> wake_recovery_task(std::shared_ptr<platform::SessionPlatform> session, std::uint16_t port,
                                                std::optional<std::string> key) {
  co_await runtime::sleep_for(kWakeCheckDelay);
  auto read = [session] { return session_locked(session); };
  const bool locked = co_await runtime::spawn_blocking(std::move(read));
  const bool was = events::SCREEN_IS_LOCKED.exchange(locked);
  store_locked(locked);
  if (was && !locked) {
    log::info(kTarget, "Screen unlocked after wake (session safety-net cleared SCREEN_IS_LOCKED)");
    unlocked_transition();
  }
  db::write_queue_resume();
  mark_queue_paused(false);
  const WakeHealth h = co_await probe_health(port, std::move(key));
  nlohmann::json props{{"platform", "linux"},
                       {"audio_healthy_after_wake", h.audio},
                       {"vision_healthy_after_wake", h.vision},
                       {"check_delay_secs", kWakeCheckDelay.count()}};
  analytics::capture_event("system_did_wake", std::move(props));
  if (!h.audio || !h.vision)
    log::warn(kTarget, "Recording degraded after wake: audio={}, vision={}", h.audio, h.vision);
}

void on_system_did_wake() {
  auto& m = monitor();
  log::info(kTarget, "System woke from sleep");
  std::shared_ptr<platform::SessionPlatform> session;
  std::optional<runtime::Handle> rt;
  std::uint16_t port = 3030;
  std::optional<std::string> key;
  std::string backend;
  {
    std::lock_guard lk(m.mu);
    session = m.options.session;
    rt = m.rt;
    port = m.options.port;
    key = m.options.api_key;
    backend = m.backend;
  }
  log::info(kTarget, "Detected system wake on {}", backend);
  permission_monitor_note_wake();
  const bool locked = session_locked(session);
  events::SCREEN_IS_LOCKED.exchange(locked);
  store_locked(locked);
  events::CAPTURE_INVALIDATE_REQUESTED.store(true);
  events::AUDIO_INVALIDATE_REQUESTED.store(true);
  if (!rt) return;
  auto task = runtime::spawn(*rt, "wake_recovery", wake_recovery_task(session, port, std::move(key)));
  std::lock_guard lk(m.mu);
  if (!m.running) {
    task.abort();
    return;
  }
  std::erase_if(m.wake_tasks, [](const runtime::JoinHandle<void>& t) { return t.is_finished(); });
  m.wake_tasks.push_back(std::move(task));
}

boost::asio::awaitable<void> lock_poll(std::shared_ptr<platform::SessionPlatform> session) {
  for (;;) {
    co_await runtime::sleep_for(kLockPollInterval);
    auto read = [session] { return session_locked(session); };
    const bool locked = co_await runtime::spawn_blocking(std::move(read));
    const bool was = events::SCREEN_IS_LOCKED.exchange(locked);
    store_locked(locked);
    if (was == locked) continue;
    if (locked) {
      log::info(kTarget, "Screen locked (session safety-net poll)");
    } else {
      log::info(kTarget, "Screen unlocked (session safety-net poll)");
      unlocked_transition();
    }
  }
}

}  // namespace

WakeHealth wake_health_of(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return {};
  auto status = [&](const char* name) -> std::string {
    if (!j.is_object()) return "unknown";
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return "unknown";
    return it->get<std::string>();
  };
  auto healthy = [](const std::string& s) { return s == "ok" || s == "healthy"; };
  return {healthy(status("audio_status")), healthy(status("frame_status"))};
}

void sleep_monitor_start(SleepMonitorOptions options) {
  auto& m = monitor();
  auto rt = runtime::Handle::current();
  if (!rt) {
    log::error(kTarget, "sleep monitor needs an async runtime context (called outside the runtime)");
    return;
  }
  if (!options.session) {
    const char* spec = std::getenv("VISTREL_SESSION_BACKEND");
    auto chosen = platform::session_platform_for(spec ? spec : "");
    if (!chosen) {
      log::error(kTarget, "{}; sleep, wake and screen lock are not tracked", chosen.error());
      return;
    }
    options.session = *chosen;
  }
  auto session = options.session;
  {
    std::lock_guard lk(m.mu);
    if (m.running) return;
    m.running = true;
    m.rt = rt;
    m.backend = std::string(session->name());
    m.options = options;
    m.queue_paused_by_us = false;
  }
  log::info(kTarget, "Starting {} sleep/wake monitor", session->name());
  platform::SessionCallbacks cb;
  cb.locked = on_screen_locked;
  cb.unlocked = on_screen_unlocked;
  cb.will_sleep = on_system_will_sleep;
  cb.did_wake = on_system_did_wake;
  auto started = session->start(std::move(cb));
  if (!started) {
    log::info(kTarget, "{} not reachable ({}): sleep, wake and screen lock are not tracked", session->name(),
              started.error());
  } else {
    if (session_locked(session)) {
      log::info(kTarget, "Screen is locked at startup \u2014 setting SCREEN_IS_LOCKED");
      events::SCREEN_IS_LOCKED.store(true);
      store_locked(true);
    }
    log::info(kTarget, "Screen lock/unlock observers registered ({})", session->name());
    std::lock_guard lk(m.mu);
    m.poll = runtime::spawn(*rt, "session_lock_poll", lock_poll(session));
  }
  if (options.displays) {
    auto sub = options.displays->on_display_reconfiguration([](std::uint32_t, std::uint32_t flags) {
      if (flags & sck_capture::kReconfigurationBegin) return;
      events::CAPTURE_INVALIDATE_REQUESTED.store(true);
      events::AUDIO_INVALIDATE_REQUESTED.store(true);
      events::DISPLAY_CHANGE_NOTIFY.notify_one();
    });
    events::DISPLAY_WATCHER_ACTIVE.store(true);
    log::info(kTarget, "Display reconfiguration watcher registered (X11 RandR)");
    std::lock_guard lk(m.mu);
    m.displays = std::move(sub);
  }
}

boost::asio::awaitable<void> sleep_monitor_stop() {
  auto& m = monitor();
  std::vector<runtime::JoinHandle<void>> tasks;
  std::optional<runtime::JoinHandle<void>> poll;
  std::shared_ptr<platform::SessionPlatform> session;
  sck_capture::Subscription displays;
  bool resume = false;
  {
    std::lock_guard lk(m.mu);
    if (!m.running) co_return;
    m.running = false;
    tasks = std::move(m.wake_tasks);
    m.wake_tasks.clear();
    poll = std::move(m.poll);
    m.poll.reset();
    session = m.options.session;
    displays = std::move(m.displays);
    m.options = {};
    m.rt.reset();
  }
  for (auto& t : tasks) t.abort();
  if (poll) poll->abort();
  for (auto& t : tasks) (void)co_await t.join();
  if (poll) (void)co_await poll->join();
  // The session thread may be inside a callback: joined off the runtime's threads.
  if (session) {
    auto stop = [session] { session->stop(); };
    co_await runtime::spawn_blocking(std::move(stop));
  }
  displays.reset();
  {
    std::lock_guard lk(m.mu);
    resume = m.queue_paused_by_us;
    m.queue_paused_by_us = false;
  }
  if (resume) db::write_queue_resume();
  log::debug(kTarget, "sleep monitor stopped");
}

}  // namespace vistrel::engine::monitors
