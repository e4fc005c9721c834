#include "vistrel/engine/vision/focus_tracker.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>

#include <pthread.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/screen/monitor.hpp"

namespace vistrel::engine {
namespace {
constexpr std::string_view kTarget = "vistrel_engine::focus_tracker";

std::vector<FocusMonitor> screen_monitors() {
  std::vector<FocusMonitor> out;
  for (const auto& m : screen::list_monitors_blocking())
    out.push_back(FocusMonitor{m.id(), m.stable_id(), m.x(), m.y(), m.width(), m.height()});
  return out;
}
}  // namespace

std::string debug_text(const MonitorIdentity& m) {
  if (m.stable_id) return fmt::format("MonitorIdentity {{ id: {}, stable_id: Some({:?}) }}", m.id, *m.stable_id);
  return fmt::format("MonitorIdentity {{ id: {}, stable_id: None }}", m.id);
}

std::optional<std::size_t> monitor_under_cursor(const std::vector<FocusMonitor>& monitors, sck_capture::Point c) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    double x = m.x, y = m.y, w = m.width, h = m.height;
    if (x <= c.x && c.x < x + w && y <= c.y && c.y < y + h) return i;
  }
  return std::nullopt;
}

NullFocusTracker::NullFocusTracker()
    : tx_(runtime::broadcast::channel<FocusAnnouncement>(FOCUS_CHANNEL_CAPACITY).first) {}

struct PlatformFocusTracker::State {
  FocusTrackerDeps deps;
  runtime::broadcast::Sender<FocusAnnouncement> tx;
  mutable std::mutex current_mu;
  std::optional<MonitorIdentity> current;
  std::mutex none_mu;
  bool none_announced = false;
  std::atomic<bool> stop{false};
  // The notification thread: notifications queue here and the thread evaluates them.
  std::mutex q_mu;
  std::condition_variable q_cv;
  std::size_t pending = 0;
  bool quit = false;
  std::thread thread;
  sck_capture::Subscription subscription;

  explicit State(FocusTrackerDeps d)
      : deps(std::move(d)), tx(runtime::broadcast::channel<FocusAnnouncement>(FOCUS_CHANNEL_CAPACITY).first) {}

  void evaluate(const std::vector<FocusMonitor>& monitors) {
    if (stop.load()) return;
    std::optional<std::size_t> found;
    if (auto c = deps.cursor()) found = monitor_under_cursor(monitors, *c);
    if (found) {
      MonitorIdentity id{monitors[*found].id, monitors[*found].stable_id};
      {
        std::lock_guard lk(current_mu);
        if (current != id) {
          current = id;
          (void)tx.send(FocusAnnouncement(id));
          log::debug(kTarget, "focus tracker: focused monitor -> {}", debug_text(id));
        }
      }
      std::lock_guard lk(none_mu);
      none_announced = false;
      return;
    }
    std::lock_guard lk(none_mu);
    if (none_announced) return;
    none_announced = true;
    (void)tx.send(FocusAnnouncement{});
    {
      std::lock_guard ck(current_mu);
      current.reset();
    }
    log::debug(kTarget, "focus tracker: cursor not on any known monitor");
  }

  void thread_body() {
    try {
      subscription = deps.on_workspace_change([this] {
        std::lock_guard lk(q_mu);
        ++pending;
        q_cv.notify_one();
      });
      log::debug(kTarget, "focus tracker: workspace observers registered");
      std::unique_lock lk(q_mu);
      for (;;) {
        q_cv.wait(lk, [&] { return quit || pending > 0; });
        if (quit) break;
        pending = 0;  // a burst of notifications needs one sample
        lk.unlock();
        auto monitors = deps.list_monitors();
        evaluate(monitors);
        lk.lock();
      }
      lk.unlock();
      subscription.reset();
    } catch (const std::exception& e) {
      log::warn(kTarget, "darwin focus observer thread panicked: {}", e.what());
    } catch (...) {
      log::warn(kTarget, "darwin focus observer thread panicked: {}", "unknown cause");
    }
  }
};

namespace {
boost::asio::awaitable<void> poll_task(std::shared_ptr<PlatformFocusTracker::State> st) {
  for (;;) {
    if (st->stop.load()) {
      log::debug(kTarget, "darwin focus tracker safety-net poll stopping");
      co_return;
    }
    co_await runtime::sleep_for(st->deps.poll_period);
    if (st->stop.load()) continue;
    auto* s = st.get();
    auto monitors = co_await runtime::spawn_blocking([s] { return s->deps.list_monitors(); });
    st->evaluate(monitors);
  }
}
boost::asio::awaitable<void> initial_task(std::shared_ptr<PlatformFocusTracker::State> st) {
  auto* s = st.get();
  auto monitors = co_await runtime::spawn_blocking([s] { return s->deps.list_monitors(); });
  st->evaluate(monitors);
}
}  // namespace

std::expected<std::shared_ptr<PlatformFocusTracker>, std::string> PlatformFocusTracker::start(FocusTrackerDeps deps) {
  auto handle = runtime::Handle::current();
  if (!handle)
    return std::unexpected(std::string("no async runtime available for the focus tracker: not on a runtime thread"));
  if (!deps.cursor) deps.cursor = [] { return sck_capture::platform()->cursor_position(); };
  if (!deps.list_monitors) deps.list_monitors = screen_monitors;
  if (!deps.on_workspace_change)
    deps.on_workspace_change = [](std::function<void()> cb) {
      return sck_capture::platform()->on_workspace_event(
          [cb = std::move(cb)](const sck_capture::WorkspaceEvent&) { cb(); });
    };
  auto st = std::make_shared<State>(std::move(deps));
  try {
    st->thread = std::thread([s = st.get()] {
      pthread_setname_np(pthread_self(), "vistrel-focus-tracker");
      s->thread_body();
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::shared_ptr<PlatformFocusTracker> tracker(new PlatformFocusTracker(st));
  runtime::spawn(*handle, "focus-tracker-poll", poll_task(st)).detach();
  runtime::spawn(*handle, "focus-tracker-initial", initial_task(st)).detach();
  return tracker;
}

PlatformFocusTracker::~PlatformFocusTracker() {
  stop();
  {
    std::lock_guard lk(st_->q_mu);
    st_->quit = true;
  }
  st_->q_cv.notify_all();
  if (st_->thread.joinable()) st_->thread.join();
}

std::optional<MonitorIdentity> PlatformFocusTracker::current_focus() const {
  std::lock_guard lk(st_->current_mu);
  return st_->current;
}
runtime::broadcast::Receiver<FocusAnnouncement> PlatformFocusTracker::subscribe() { return st_->tx.subscribe(); }
void PlatformFocusTracker::stop() {
  if (!st_->stop.exchange(true)) log::debug(kTarget, "darwin focus tracker: stop requested");
}
void PlatformFocusTracker::evaluate_focus(const std::vector<FocusMonitor>& monitors) { st_->evaluate(monitors); }

std::shared_ptr<FocusTracker> start_focus_tracker(FocusTrackerDeps deps) {
  auto r = PlatformFocusTracker::start(std::move(deps));
  if (r) return *r;
  log::warn(kTarget, "darwin focus tracker failed to start: {}; falling back to null", r.error());
  return std::make_shared<NullFocusTracker>();
}

}  // namespace vistrel::engine
