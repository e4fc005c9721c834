#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "vistrel/focus_watcher/x11.hpp"

namespace vistrel::focus_watcher {
namespace {

using sck_capture::ScreenPlatform;
using sck_capture::WindowEvent;

// What an observer shares with the screen layer's notification thread; held by its callbacks,
// so a delivery in flight never outlives it.
struct ObserverState {
  std::shared_ptr<ScreenPlatform> screen;
  NotificationSink sink;
  std::uint64_t id = 0;
  std::int32_t pid = 0;

  std::mutex mu;
  bool alive = true;
  std::set<std::string, std::less<>> app_names;
  struct Watched {
    std::multiset<std::string, std::less<>> names;
    sck_capture::Subscription sub;
    std::optional<sck_capture::Rect> bounds;
    bool hidden = false;
  };
  std::map<std::uint32_t, Watched> windows;

  // Delivers `name` when it is registered (on the application, or on `window`).
  void deliver(std::string_view name, std::optional<std::uint32_t> window) {
    {
      std::lock_guard lk(mu);
      if (!alive) return;
      bool registered = app_names.contains(name);
      if (window) {
        const auto it = windows.find(*window);
        registered = registered || (it != windows.end() && it->second.names.contains(name));
      }
      if (!registered) return;
    }
    if (sink) sink(Notification{Notification::Kind::Accessibility, 0, id, std::string(name)});
  }

  void on_window_event(const WindowEvent& e) {
    switch (e.kind) {
      case WindowEvent::Kind::Configured: {
        const auto now = screen->window_bounds(e.window);
        bool moved = false, resized = false;
        {
          std::lock_guard lk(mu);
          const auto it = windows.find(e.window);
          if (it == windows.end() || !now) return;
          const auto before = it->second.bounds;
          it->second.bounds = now;
          moved = !before || before->x != now->x || before->y != now->y;
          resized = !before || before->width != now->width || before->height != now->height;
        }
        // Moved only on a new position, resized only on a new size.
        if (moved) deliver(kMoved, e.window);
        if (resized) deliver(kResized, e.window);
        break;
      }
      case WindowEvent::Kind::Unmapped:
      case WindowEvent::Kind::Destroyed:
        deliver(kElementDestroyed, e.window);
        break;
      case WindowEvent::Kind::TitleChanged:
        deliver(kTitleChanged, e.window);
        break;
      case WindowEvent::Kind::StateChanged: {
        const auto props = screen->window_properties(e.window);
        const bool hidden = props && (props->hidden || props->iconic);
        bool became_hidden = false;
        {
          std::lock_guard lk(mu);
          const auto it = windows.find(e.window);
          if (it == windows.end()) return;
          became_hidden = hidden && !it->second.hidden;
          it->second.hidden = hidden;
        }
        if (became_hidden) deliver(kWindowMiniaturized, e.window);
        break;
      }
    }
  }
};

// libxcb writes the server's refusal reason to standard error itself; it is taken into the one
// line the program writes instead.
template <class F>
auto with_stderr_captured(F&& f, std::string& captured) {
  int p[2];
  const int saved = ::dup(2);
  if (saved < 0 || ::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (saved >= 0) ::close(saved);
    return f();
  }
  ::dup2(p[1], 2);
  ::close(p[1]);
  auto result = f();
  ::dup2(saved, 2);
  ::close(saved);
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) captured.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  while (!captured.empty() && (captured.back() == '\n' || captured.back() == '\0')) captured.pop_back();
  return result;
}

class X11Observer final : public AppObserver {
 public:
  explicit X11Observer(std::shared_ptr<ObserverState> state) : state_(std::move(state)) {}
  ~X11Observer() override {
    std::map<std::uint32_t, ObserverState::Watched> gone;
    {
      std::lock_guard lk(state_->mu);
      state_->alive = false;
      gone.swap(state_->windows);
    }
    for (auto& [w, watched] : gone) watched.sub.reset();
  }
  std::uint64_t id() const override { return state_->id; }

  void add_notification(std::optional<WindowRef> element, std::string_view name) override {
    if (!element) {
      std::lock_guard lk(state_->mu);
      state_->app_names.insert(std::string(name));
      return;
    }
    const auto w = static_cast<std::uint32_t>(*element);
    bool start = false;
    {
      std::lock_guard lk(state_->mu);
      auto& watched = state_->windows[w];
      start = !watched.sub;
      watched.names.insert(std::string(name));
    }
    if (!start) return;
    // Taken before the watch starts, so the first ConfigureNotify compares with it.
    const auto bounds = state_->screen->window_bounds(w);
    const auto props = state_->screen->window_properties(w);
    auto sub = state_->screen->watch_window(w, [weak = std::weak_ptr<ObserverState>(state_)](const WindowEvent& e) {
      if (auto s = weak.lock()) s->on_window_event(e);
    });
    std::lock_guard lk(state_->mu);
    auto& watched = state_->windows[w];
    watched.bounds = bounds;
    watched.hidden = props && (props->hidden || props->iconic);
    watched.sub = std::move(sub);
  }

  void remove_notification(std::optional<WindowRef> element, std::string_view name) override {
    sck_capture::Subscription drop;
    {
      std::lock_guard lk(state_->mu);
      if (!element) {
        state_->app_names.erase(std::string(name));
        return;
      }
      const auto it = state_->windows.find(static_cast<std::uint32_t>(*element));
      if (it == state_->windows.end()) return;
      if (auto n = it->second.names.find(name); n != it->second.names.end()) it->second.names.erase(n);
      if (!it->second.names.empty()) return;
      drop = std::move(it->second.sub);
      state_->windows.erase(it);
    }
    drop.reset();
  }

 private:
  std::shared_ptr<ObserverState> state_;
};

class X11FocusPlatform final : public FocusPlatform {
 public:
  explicit X11FocusPlatform(std::shared_ptr<ScreenPlatform> screen) : screen_(std::move(screen)) {}
  ~X11FocusPlatform() override { workspace_.reset(); }

  std::expected<void, std::string> check_trust() override {
    std::string said;
    auto ok = with_stderr_captured([&] { return screen_->check_connection(); }, said);
    if (ok) return {};
    for (auto& ch : said) {
      if (ch == '\n') ch = ' ';
    }
    return std::unexpected(said.empty() ? ok.error().message : ok.error().message + ": " + said);
  }

  std::int32_t parent_pid() override { return static_cast<std::int32_t>(::getppid()); }

  void start_notifications(NotificationSink sink) override {
    {
      std::lock_guard lk(mu_);
      sink_ = sink;
      last_active_ = screen_->active_window();
      last_pid_ = pid_of_active(last_active_);
    }
    workspace_ = screen_->on_workspace_event([this](const sck_capture::WorkspaceEvent& e) { on_workspace(e); });
  }

  std::optional<std::int32_t> frontmost_application() override {
    const auto f = screen_->focused_window();
    if (!f || f->pid <= 0) return std::nullopt;
    return f->pid;
  }

  std::optional<AppInfo> running_application(std::int32_t pid) override {
    const auto app = screen_->running_application(pid);
    if (!app) return std::nullopt;
    return AppInfo{app->name, app->bundle_identifier};
  }

  std::unique_ptr<AppObserver> create_observer(std::int32_t pid) override {
    if (!screen_->check_connection()) return nullptr;
    auto state = std::make_shared<ObserverState>();
    state->screen = screen_;
    state->pid = pid;
    {
      std::lock_guard lk(mu_);
      state->sink = sink_;
      state->id = next_observer_++;
      current_ = state;
    }
    return std::make_unique<X11Observer>(std::move(state));
  }

  // The active window when it is the process's, else its topmost viewable client window.
  std::optional<WindowRef> focused_window(std::int32_t pid) override {
    if (const auto active = screen_->active_window()) {
      const auto props = screen_->window_properties(*active);
      if (props && props->pid == pid) return *active;
    }
    const auto list = screen_->window_list();
    if (!list) return std::nullopt;
    for (const auto& row : *list) {
      if (sck_capture::dict_i64(row, sck_capture::kCGWindowOwnerPID) != pid) continue;
      const auto number = sck_capture::dict_i64(row, sck_capture::kCGWindowNumber);
      if (number && *number > 0) return static_cast<WindowRef>(*number);
    }
    return std::nullopt;
  }

  std::optional<std::uint32_t> window_id(WindowRef window) override {
    if (window == 0 || window > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(window);
  }

  std::optional<Frame> frame_of(WindowRef window) override {
    const auto r = screen_->window_bounds(static_cast<std::uint32_t>(window));
    if (!r) return std::nullopt;
    return Frame{r->x, r->y, r->width, r->height};
  }

  WindowAttributes attributes(WindowRef window) override {
    WindowAttributes a;
    const auto props = screen_->window_properties(static_cast<std::uint32_t>(window));
    if (!props) return a;
    a.title = props->title;
    a.fullscreen = props->fullscreen;
    a.minimized = props->hidden || props->iconic;
    return a;
  }

  std::optional<std::vector<sck_capture::WindowDict>> window_list() override { return screen_->window_list(); }

  void activate(std::int32_t pid) override {
    if (pid > 0) screen_->activate_application(pid);
  }

 private:
  std::int32_t pid_of_active(std::optional<std::uint32_t> active) {
    if (!active) return 0;
    const auto props = screen_->window_properties(*active);
    return props && props->pid ? *props->pid : 0;
  }

  // The active window changed. Another process: an activation. The same process: its focused
  // window moved, which its observer reports as its own notifications.
  void on_workspace(const sck_capture::WorkspaceEvent& e) {
    NotificationSink sink;
    {
      std::lock_guard lk(mu_);
      sink = sink_;
    }
    if (!sink) return;
    if (e.kind == sck_capture::WorkspaceEvent::Kind::ActiveSpaceChanged) {
      sink(Notification{Notification::Kind::ActiveSpaceChanged, 0, 0, {}});
      return;
    }
    const auto active = screen_->active_window();
    const auto pid = pid_of_active(active);
    std::shared_ptr<ObserverState> observer;
    bool same_pid = false, moved = false;
    {
      std::lock_guard lk(mu_);
      same_pid = pid != 0 && pid == last_pid_;
      moved = active != last_active_;
      last_active_ = active;
      if (pid != 0) last_pid_ = pid;
      observer = current_.lock();
    }
    if (pid == 0) return;
    if (!same_pid) {
      sink(Notification{Notification::Kind::ApplicationActivated, pid, 0, {}});
      return;
    }
    if (moved && observer && observer->pid == pid) {
      observer->deliver(kFocusedWindowChanged, std::nullopt);
      observer->deliver(kMainWindowChanged, std::nullopt);
    }
  }

  std::shared_ptr<ScreenPlatform> screen_;
  std::mutex mu_;
  NotificationSink sink_;
  std::optional<std::uint32_t> last_active_;
  std::int32_t last_pid_ = 0;
  std::uint64_t next_observer_ = 1;
  std::weak_ptr<ObserverState> current_;
  sck_capture::Subscription workspace_;
};

}  // namespace

std::unique_ptr<FocusPlatform> make_x11_focus_platform(std::shared_ptr<ScreenPlatform> screen) {
  return std::make_unique<X11FocusPlatform>(std::move(screen));
}

}  // namespace vistrel::focus_watcher
