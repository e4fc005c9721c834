#pragma once
// A vision manager over a scripted display list, fake capture and HD tasks, a real database
// and a virtual clock; shared by the manager and monitor watcher suites.
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/transcription.hpp"
#include "vistrel/db/write_queue.hpp"
#include "vistrel/engine/vision/manager.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#include "test_support.hpp"

namespace vistrel::test {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace std::chrono_literals;

inline screen::MonitorHandle display(std::uint32_t id, std::string name, std::uint32_t w, std::uint32_t h,
                                     std::int32_t x, std::int32_t y, bool primary = false) {
  screen::MonitorDetails d;
  d.name = std::move(name);
  d.width = w;
  d.height = h;
  d.x = x;
  d.y = y;
  d.is_primary = primary;
  return screen::MonitorHandle::without_record(id, d, true);
}
inline screen::MonitorHandle builtin() { return display(1, "Built-in", 1920, 1080, 0, 0, true); }
inline screen::MonitorHandle dell() { return display(2, "DELL", 2560, 1440, 1920, 0); }

// The connected displays, or the error the next listings give.
struct ScriptedScreen {
  std::mutex mu;
  std::vector<screen::MonitorHandle> displays;
  std::optional<screen::MonitorListError> error;
  int listings = 0;
  std::shared_ptr<runtime::Clock> clock;
  std::vector<runtime::Instant> list_times;

  void set(std::vector<screen::MonitorHandle> d) {
    std::lock_guard lk(mu);
    displays = std::move(d);
    error.reset();
  }
  void fail(screen::MonitorListError::Kind k, std::string msg = {}) {
    std::lock_guard lk(mu);
    error = screen::MonitorListError{k, std::move(msg)};
  }
  static awaitable<std::expected<std::vector<screen::MonitorHandle>, screen::MonitorListError>> list_body(
      ScriptedScreen* self) {
    std::lock_guard lk(self->mu);
    ++self->listings;
    if (self->clock) self->list_times.push_back(self->clock->now());
    if (self->error) co_return std::unexpected(*self->error);
    co_return self->displays;
  }
  static awaitable<std::optional<screen::MonitorHandle>> get_body(ScriptedScreen* self, std::uint32_t id) {
    std::lock_guard lk(self->mu);
    if (self->error) co_return std::nullopt;
    for (const auto& d : self->displays)
      if (d.id() == id) co_return d;
    co_return std::nullopt;
  }
  engine::MonitorSource source() {
    engine::MonitorSource s;
    s.list = [this] { return list_body(this); };
    s.get_by_id = [this](std::uint32_t id) { return get_body(this, id); };
    return s;
  }
};

// How a fake capture task of a display behaves.
enum class TaskMode { Run, Exit, Panic, Cancelled, Stubborn };

struct FakeTasks {
  std::mutex mu;
  std::map<std::uint32_t, TaskMode> modes;
  std::vector<engine::CaptureLoopInputs> capture_inputs;
  std::vector<std::uint32_t> hd_started;
  std::vector<std::uint32_t> hd_cancelled;
  std::multiset<std::uint32_t> capture_cancelled;
  std::shared_ptr<runtime::Notify> never = std::make_shared<runtime::Notify>();
  std::atomic<int> blocked{0};  // stubborn tasks inside their blocking call
  std::promise<void> release;   // lets a stubborn task's blocking call return
  std::shared_future<void> released = release.get_future().share();

  std::size_t captures_started() {
    std::lock_guard lk(mu);
    return capture_inputs.size();
  }

  // Coroutine bodies take their state as parameters: a capturing coroutine lambda would keep
  // it in the closure, which may go before the task does.
  static awaitable<void> capture_body(FakeTasks* self, engine::CaptureLoopInputs in) {
    const std::uint32_t id = in.monitor.id();
    TaskMode mode = TaskMode::Run;
    {
      std::lock_guard lk(self->mu);
      if (auto it = self->modes.find(id); it != self->modes.end()) mode = it->second;
      self->capture_inputs.push_back(std::move(in));
    }
    auto never = self->never;
    auto done = self->released;
    switch (mode) {
      case TaskMode::Exit:
        co_return;
      case TaskMode::Panic:
        throw std::runtime_error("boom");
      case TaskMode::Cancelled:
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      case TaskMode::Stubborn: {
        auto wait = [done, self] {
          ++self->blocked;
          done.wait();
        };
        co_await runtime::spawn_blocking(std::move(wait));
        co_return;
      }
      case TaskMode::Run:
        break;
    }
    try {
      co_await never->notified();
    } catch (...) {
      std::lock_guard lk(self->mu);
      self->capture_cancelled.insert(id);
      throw;
    }
  }
  static awaitable<void> hd_body(FakeTasks* self, engine::HdRecorderInputs in) {
    const std::uint32_t id = in.monitor.id();
    {
      std::lock_guard lk(self->mu);
      self->hd_started.push_back(id);
    }
    auto never = self->never;
    try {
      co_await never->notified();
    } catch (...) {
      std::lock_guard lk(self->mu);
      self->hd_cancelled.push_back(id);
      throw;
    }
  }
  engine::CaptureTaskFn capture_fn() {
    return [this](engine::CaptureLoopInputs in) { return capture_body(this, std::move(in)); };
  }
  engine::HdRecorderTaskFn hd_fn() {
    return [this](engine::HdRecorderInputs in) { return hd_body(this, std::move(in)); };
  }
};

struct VisionEnv {
  VirtualRuntime vr;
  std::shared_ptr<LogCapture> logs = engine_logs();
  fs::path dir;
  std::shared_ptr<db::DatabaseManager> db;
  ScriptedScreen screen;
  FakeTasks tasks;
  std::size_t base_timers = 0;

  VisionEnv() {
    dir = fs::temp_directory_path() / fmt::format("vistrel-vision-{}-{}", ::getpid(), counter()++);
    fs::create_directories(dir);
    events::DRM_CONTENT_PAUSED = false;
    events::SCHEDULE_PAUSED = false;
    events::DISPLAY_WATCHER_ACTIVE = false;
    screen.clock = vr.clock;
    db::DbConfig dbc;
    dbc.integrity_check_delay = std::chrono::milliseconds(0);  // a one-shot timer would skew the idle count
    auto opened = vr.rt->block_on(db::DatabaseManager::open((dir / "db.sqlite").string(), dbc));
    db = std::move(**opened);
    log::install(logs);
  }
  ~VisionEnv() {
    log::install(nullptr);
    tasks.release.set_value();
    tasks.never->notify_waiters();
    (void)vr.rt->block_on(db->close());
    vr.rt.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    events::DRM_CONTENT_PAUSED = false;
    events::SCHEDULE_PAUSED = false;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  engine::VisionManagerConfig config(std::vector<std::string> monitor_ids = {}, bool use_all = false) {
    engine::VisionManagerConfig c;
    c.output_path = dir.string();
    c.monitor_ids = std::move(monitor_ids);
    c.use_all_monitors = use_all;
    c.video_quality = "balanced";
    return c;
  }

  std::shared_ptr<engine::VisionManager> manager(engine::VisionManagerConfig c,
                                                 std::function<void(engine::VisionManager&)> build = {}) {
    engine::VisionManagerDeps deps;
    deps.monitors = screen.source();
    deps.capture_task = tasks.capture_fn();
    deps.hd_recorder = tasks.hd_fn();
    deps.walk = [](const a11y::TreeWalkerConfig&) -> a11y::A11yResult<a11y::TreeWalkOutcome> {
      return std::unexpected(a11y::A11yError{a11y::A11yErrorKind::backend, "walk", "not in tests"});
    };
    deps.focus_tracker = std::make_shared<engine::NullFocusTracker>();
    deps.invalidate_content_cache = [] {};
    auto vm = vr.rt->block_on([&]() -> awaitable<std::shared_ptr<engine::VisionManager>> {
      auto m = engine::VisionManager::create(std::move(c), db, std::move(deps));
      if (build) build(*m);
      co_return m;
    }());
    settle();
    return std::move(*vm);
  }

  // Records the timers that stay armed in the background (the frame linker's tick, ...).
  // Waits until the count has held still for 50 ms (the background tasks arm their timers late
  // on a loaded machine).
  void settle() {
    std::size_t last = vr.clock->pending_timers();
    int still = 0;
    for (int i = 0; i < 400 && still < 10; ++i) {
      std::this_thread::sleep_for(5ms);
      const std::size_t now = vr.clock->pending_timers();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    base_timers = last;
  }

  // Runs `aw` as a task, moving virtual time whenever everything waits on a timer. `quiet` is real
  // time given to work that needs no timer (an aborted task unwinding) before a time-out is let pass.
  template <class T>
  T drive(awaitable<T> aw, std::chrono::milliseconds quiet = 0ms) {
    auto h = runtime::spawn(vr.rt->handle(), "drive", std::move(aw));
    while (!h.is_finished()) {
      if (!vr.clock->wait_for_timers(base_timers + 1, 10ms) || h.is_finished()) continue;
      if (quiet > 0ms) std::this_thread::sleep_for(quiet);
      if (!h.is_finished()) vr.clock->advance_to_next();
    }
    auto r = vr.rt->block_on(h.join());
    if constexpr (!std::is_void_v<T>) return std::move(**r);
  }

  // Moves virtual time from timer to timer until `pred` holds or `limit` of virtual time passed.
  bool run_until(const std::function<bool()>& pred, runtime::Duration limit = 10min) {
    const auto end = vr.clock->now() + limit;
    while (!pred()) {
      if (vr.clock->now() >= end) return false;
      if (!vr.clock->wait_for_timers(base_timers + 1, 2s)) {
        fmt::print(stderr, "stalled: base {} pending {}\n", base_timers, vr.clock->pending_timers());
        return pred();
      }
      if (pred()) return true;
      vr.clock->advance_to_next();
    }
    return true;
  }

  std::size_t count(log::Level level, std::string_view msg) const {
    std::size_t n = 0;
    for (const auto& l : logs->lines()) n += l.level == level && l.message == msg;
    return n;
  }
  bool logged(std::string_view msg) const { return logs->count_exact(msg) > 0; }
};

}  // namespace vistrel::test

namespace vistrel::test {
inline std::string fmt_list(const std::vector<std::string>& v) { return engine::quoted_list(v); }
}  // namespace vistrel::test
