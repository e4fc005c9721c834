#include "vistrel/focus_watcher/watcher.hpp"

#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"

namespace vistrel::focus_watcher {

void FdEventSink::write_event(std::string_view json) {
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line.push_back('\n');
  std::lock_guard lk(mu_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; nothing to tell it
    done += static_cast<std::size_t>(n);
  }
}

void FdEventSink::exit_locked(int status) {
  mu_.lock();
  ::_exit(status);
}

namespace {

// Only integer literals count; 5.0 does not.
std::optional<std::int64_t> integer_in(const nlohmann::ordered_json& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

double number_or_zero(const nlohmann::ordered_json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

void write_frame(core::JsonWriter& w, const Frame& f) {
  w.begin_object();
  w.key("x").f64(f.x);
  w.key("y").f64(f.y);
  w.key("width").f64(f.width);
  w.key("height").f64(f.height);
  w.end_object();
}

// Standardised rectangles overlap in an area (touching edges do not).
bool intersects(const Frame& a0, const Frame& b0) {
  auto norm = [](Frame f) {
    if (f.width < 0) {
      f.x += f.width;
      f.width = -f.width;
    }
    if (f.height < 0) {
      f.y += f.height;
      f.height = -f.height;
    }
    return f;
  };
  const Frame a = norm(a0), b = norm(b0);
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

const sck_capture::DictValue* find(const sck_capture::WindowDict& d, std::string_view key) {
  const auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

const std::int64_t* as_int(const sck_capture::DictValue* v) {
  return v ? std::get_if<std::int64_t>(&v->value) : nullptr;
}

std::optional<double> as_number(const sck_capture::DictValue* v) {
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&v->value)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&v->value)) return *f;
  return std::nullopt;
}

// A bounds dictionary with numeric X, Y, Width and Height.
std::optional<Frame> bounds_of(const sck_capture::WindowDict& d) {
  const auto* v = find(d, sck_capture::kCGWindowBounds);
  if (!v) return std::nullopt;
  const auto* p = std::get_if<std::shared_ptr<const sck_capture::Dict>>(&v->value);
  if (!p || !*p) return std::nullopt;
  const auto& b = **p;
  const auto x = as_number(find(b, "X")), y = as_number(find(b, "Y"));
  const auto w = as_number(find(b, "Width")), h = as_number(find(b, "Height"));
  if (!x || !y || !w || !h) return std::nullopt;
  return Frame{*x, *y, *w, *h};
}

}  // namespace

std::optional<Command> parse_command(std::string_view line) {
  auto parsed = core::parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& obj = *parsed;
  const auto cmd = obj.find("cmd");
  if (cmd == obj.end() || !cmd->is_string()) return std::nullopt;
  const auto& name = cmd->get_ref<const std::string&>();
  if (name == "watch-rect") {
    const auto id = obj.find("windowId");
    if (id == obj.end()) return std::nullopt;
    const auto window = integer_in(*id, 0, std::numeric_limits<std::uint32_t>::max());
    if (!window) return std::nullopt;
    const auto rect = obj.find("rect");
    if (rect == obj.end() || !rect->is_object()) return std::nullopt;
    return WatchRect{static_cast<std::uint32_t>(*window),
                     Frame{number_or_zero(*rect, "x"), number_or_zero(*rect, "y"), number_or_zero(*rect, "width"),
                           number_or_zero(*rect, "height")}};
  }
  if (name == "unwatch") return Unwatch{};
  if (name == "activate") {
    const auto pid = obj.find("pid");
    if (pid == obj.end()) return std::nullopt;
    const auto p = integer_in(*pid, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    if (!p) return std::nullopt;
    return Activate{static_cast<std::int32_t>(*p)};
  }
  return std::nullopt;
}

Watcher::Watcher(FocusPlatform& platform, EventSink& sink, std::int32_t parent_pid)
    : platform_(platform), sink_(sink), parent_pid_(parent_pid) {}

Watcher::~Watcher() = default;

void Watcher::start(NotificationSink notifications) {
  platform_.start_notifications(std::move(notifications));
  if (const auto front = platform_.frontmost_application()) observe(*front);
}

void Watcher::observe(std::int32_t pid) {
  if (pid == parent_pid_) return;
  // Dropping the observer stops its deliveries; queued ones carry its id and are ignored.
  observer_.reset();
  focused_window_.reset();
  observed_pid_ = pid;
  has_app_element_ = true;
  if (auto obs = platform_.create_observer(pid)) {
    for (auto name :
         {kFocusedWindowChanged, kMainWindowChanged, kWindowMiniaturized, kElementDestroyed, kTitleChanged}) {
      obs->add_notification(std::nullopt, name);
    }
    observer_ = std::move(obs);
  }
  emit_focus();
}

void Watcher::emit_focus() {
  const auto none = [&] { sink_.write_event(R"({"type":"none"})"); };
  const auto window = has_app_element_ ? platform_.focused_window(observed_pid_) : std::nullopt;
  if (!window) {
    retarget(std::nullopt);
    none();
    return;
  }
  retarget(window);
  const auto id = platform_.window_id(*window);
  const auto frame = id ? platform_.frame_of(*window) : std::nullopt;
  if (!id || !frame) {
    none();
    return;
  }
  const auto app = platform_.running_application(observed_pid_);
  const auto attrs = platform_.attributes(*window);
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("type").string("focus");
  w.key("pid").i64(observed_pid_);
  w.key("app").string(app && app->name ? *app->name : "");
  w.key("bundleId");
  if (app && app->bundle_id) {
    w.string(*app->bundle_id);
  } else {
    w.null();
  }
  w.key("windowId").u64(*id);
  w.key("title").string(attrs.title.value_or(""));
  w.key("document");
  if (attrs.document) {
    w.string(*attrs.document);
  } else {
    w.null();
  }
  w.key("frame");
  write_frame(w, *frame);
  w.key("fullscreen").boolean(attrs.fullscreen.value_or(false));
  w.key("minimized").boolean(attrs.minimized.value_or(false));
  w.end_object();
  sink_.write_event(out);
}

void Watcher::retarget(std::optional<WindowRef> window) {
  if (!observer_) return;
  if (focused_window_) {
    observer_->remove_notification(*focused_window_, kMoved);
    observer_->remove_notification(*focused_window_, kResized);
  }
  focused_window_ = window;
  if (window) {
    observer_->add_notification(*window, kMoved);
    observer_->add_notification(*window, kResized);
  }
}

void Watcher::handle(std::string_view name) {
  if (name == kMoved || name == kResized) {
    if (!focused_window_) return;
    const auto id = platform_.window_id(*focused_window_);
    if (!id) return;
    const auto frame = platform_.frame_of(*focused_window_);
    if (!frame) return;
    emit_frame_event(*id, *frame);
    return;
  }
  emit_focus();
}

void Watcher::emit_frame_event(std::uint32_t id, const Frame& frame) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("type").string("frame");
  w.key("windowId").u64(id);
  w.key("frame");
  write_frame(w, frame);
  w.end_object();
  sink_.write_event(out);
}

void Watcher::watch(std::uint32_t window_id, Frame rect, Clock::time_point now) {
  watched_id_ = window_id;
  watched_rect_ = rect;
  last_covered_.reset();
  cover_due_ = now + kCoverInterval;
  check_covered();
}

void Watcher::unwatch() {
  cover_due_.reset();
  watched_rect_.reset();
}

void Watcher::check_covered() {
  if (!watched_rect_) return;
  const auto list = platform_.window_list();
  if (!list) return;
  bool covered = false;
  for (const auto& win : *list) {
    if (const auto* number = as_int(find(win, sck_capture::kCGWindowNumber)); number && *number == watched_id_) break;
    const auto* layer = as_int(find(win, sck_capture::kCGWindowLayer));
    if (layer && *layer != 0) continue;
    if (const auto alpha = as_number(find(win, sck_capture::kCGWindowAlpha)); alpha && !(*alpha > 0)) continue;
    const auto* owner = as_int(find(win, sck_capture::kCGWindowOwnerPID));
    if ((owner ? *owner : 0) == parent_pid_) continue;
    const auto bounds = bounds_of(win);
    if (bounds && intersects(*bounds, *watched_rect_)) {
      covered = true;
      break;
    }
  }
  if (last_covered_ == covered) return;
  last_covered_ = covered;
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("type").string("covered");
  w.key("windowId").u64(watched_id_);
  w.key("covered").boolean(covered);
  w.end_object();
  sink_.write_event(out);
}

void Watcher::command(std::string_view line, Clock::time_point now) {
  const auto cmd = parse_command(line);
  if (!cmd) return;
  if (const auto* w = std::get_if<WatchRect>(&*cmd)) {
    watch(w->window_id, w->rect, now);
  } else if (std::holds_alternative<Unwatch>(*cmd)) {
    unwatch();
  } else if (const auto* a = std::get_if<Activate>(&*cmd)) {
    platform_.activate(a->pid);
  }
}

void Watcher::notify(const Notification& n) {
  switch (n.kind) {
    case Notification::Kind::ApplicationActivated:
      observe(n.pid);
      break;
    case Notification::Kind::ActiveSpaceChanged:
      emit_focus();
      break;
    case Notification::Kind::Accessibility:
      // Deliveries of an observer that has since been dropped.
      if (observer_ && observer_->id() == n.observer) handle(n.name);
      break;
  }
}

void Watcher::on_time(Clock::time_point now) {
  if (!cover_due_ || now < *cover_due_) return;
  // A repeating timer that fell behind fires once and keeps its phase.
  while (*cover_due_ <= now) *cover_due_ += kCoverInterval;
  check_covered();
}

}  // namespace vistrel::focus_watcher
