#include "vistrel/focus_watcher/scripted.hpp"

#include <chrono>

#include <unistd.h>

namespace vistrel::focus_watcher {
namespace {

using Json = nlohmann::json;

std::optional<Frame> frame_from(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto num = [&](const char* k) { return j.contains(k) && j[k].is_number() ? j[k].get<double>() : 0.0; };
  return Frame{num("x"), num("y"), num("width"), num("height")};
}

// JSON values into window-list dictionary values: integers stay integers, other numbers doubles.
sck_capture::DictValue dict_value(const Json& v) {
  if (v.is_boolean()) return {v.get<bool>()};
  if (v.is_number_integer()) return {v.get<std::int64_t>()};
  if (v.is_number()) return {v.get<double>()};
  if (v.is_string()) return {v.get<std::string>()};
  auto d = std::make_shared<sck_capture::Dict>();
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) (*d)[k] = dict_value(e);
  }
  return {std::shared_ptr<const sck_capture::Dict>(std::move(d))};
}

}  // namespace

class ScriptedFocusPlatform::Observer final : public AppObserver {
 public:
  Observer(ScriptedFocusPlatform& p, std::uint64_t id) : p_(p), id_(id) {}
  ~Observer() override {
    std::lock_guard lk(p_.mu_);
    if (p_.newest_ == this) p_.newest_ = nullptr;
  }
  std::uint64_t id() const override { return id_; }
  void add_notification(std::optional<WindowRef> element, std::string_view name) override {
    std::lock_guard lk(p_.mu_);
    regs_[element.value_or(0)].insert(std::string(name));
  }
  void remove_notification(std::optional<WindowRef> element, std::string_view name) override {
    std::lock_guard lk(p_.mu_);
    auto& names = regs_[element.value_or(0)];
    if (auto it = names.find(std::string(name)); it != names.end()) names.erase(it);
  }
  // Caller holds the platform's lock.
  bool registered(std::string_view name) const {
    for (const auto& [el, names] : regs_) {
      if (names.contains(std::string(name))) return true;
    }
    return false;
  }
  std::map<WindowRef, std::multiset<std::string>> regs_;

 private:
  ScriptedFocusPlatform& p_;
  std::uint64_t id_;
};

ScriptedFocusPlatform::ScriptedFocusPlatform(Json fixture) : fixture_(std::move(fixture)) {
  WindowRef next = 1;
  for (const auto& w : fixture_.value("windows", Json::array())) {
    const WindowRef r = next++;
    refs_[w.value("ref", std::string())] = r;
    windows_[r] = w;
  }
  for (const auto& a : fixture_.value("applications", Json::array())) apps_[a.value("pid", 0)] = a;
  if (fixture_.contains("frontmost") && fixture_["frontmost"].is_number_integer()) {
    frontmost_ = fixture_["frontmost"].get<std::int32_t>();
  }
  list_ = fixture_.value("window_list", Json(nullptr));
}

ScriptedFocusPlatform::~ScriptedFocusPlatform() {
  stop_ = true;
  if (player_.joinable()) player_.join();
}

std::expected<void, std::string> ScriptedFocusPlatform::check_trust() {
  if (fixture_.value("trusted", true)) return {};
  return std::unexpected(fixture_.value("untrusted_reason", std::string("the fixture is not trusted")));
}

std::int32_t ScriptedFocusPlatform::parent_pid() {
  if (fixture_.contains("parent_pid")) return fixture_["parent_pid"].get<std::int32_t>();
  return static_cast<std::int32_t>(::getppid());
}

void ScriptedFocusPlatform::start_notifications(NotificationSink sink) {
  {
    std::lock_guard lk(mu_);
    sink_ = std::move(sink);
  }
  if (fixture_.contains("notifications") && !fixture_["notifications"].empty()) {
    player_ = std::thread([this] { play(); });
  }
}

void ScriptedFocusPlatform::play() {
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& e : fixture_["notifications"]) {
    const auto at = t0 + std::chrono::milliseconds(e.value("at_ms", 0));
    while (!stop_ && std::chrono::steady_clock::now() < at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (stop_) return;
    apply(e);
  }
}

void ScriptedFocusPlatform::apply(const Json& e) {
  if (e.contains("focused")) {
    const auto& f = e["focused"];
    set_focused(f.value("pid", 0), f.contains("window") && f["window"].is_string()
                                       ? std::optional<std::string>(f["window"].get<std::string>())
                                       : std::nullopt);
  }
  if (e.contains("frame")) set_frame(e["frame"].value("window", std::string()), frame_from(e["frame"]["frame"]));
  if (e.contains("window_list")) set_window_list(e["window_list"]);
  const auto kind = e.value("kind", std::string());
  NotificationSink sink;
  {
    std::lock_guard lk(mu_);
    sink = sink_;
  }
  if (!sink) return;
  if (kind == "activated") {
    const auto pid = e.value("pid", 0);
    {
      std::lock_guard lk(mu_);
      frontmost_ = pid;
    }
    sink(Notification{Notification::Kind::ApplicationActivated, pid, 0, {}});
  } else if (kind == "space") {
    sink(Notification{Notification::Kind::ActiveSpaceChanged, 0, 0, {}});
  } else if (kind == "ax") {
    fire(e.value("name", std::string()));
  }
}

std::optional<std::int32_t> ScriptedFocusPlatform::frontmost_application() {
  std::lock_guard lk(mu_);
  return frontmost_;
}

std::optional<AppInfo> ScriptedFocusPlatform::running_application(std::int32_t pid) {
  std::lock_guard lk(mu_);
  const auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  AppInfo info;
  if (it->second.contains("name") && it->second["name"].is_string()) info.name = it->second["name"];
  if (it->second.contains("bundle_id") && it->second["bundle_id"].is_string()) {
    info.bundle_id = it->second["bundle_id"];
  }
  return info;
}

std::unique_ptr<AppObserver> ScriptedFocusPlatform::create_observer(std::int32_t pid) {
  std::lock_guard lk(mu_);
  const auto it = apps_.find(pid);
  if (it != apps_.end() && !it->second.value("observer", true)) return nullptr;
  auto obs = std::make_unique<Observer>(*this, next_observer_++);
  newest_ = obs.get();
  return obs;
}

std::optional<WindowRef> ScriptedFocusPlatform::focused_window(std::int32_t pid) {
  std::lock_guard lk(mu_);
  const auto it = apps_.find(pid);
  if (it == apps_.end() || !it->second.contains("focused") || !it->second["focused"].is_string()) return std::nullopt;
  const auto r = refs_.find(it->second["focused"].get<std::string>());
  if (r == refs_.end()) return std::nullopt;
  return r->second;
}

std::optional<std::uint32_t> ScriptedFocusPlatform::window_id(WindowRef window) {
  std::lock_guard lk(mu_);
  const auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.contains("id") || !it->second["id"].is_number_unsigned()) {
    return std::nullopt;
  }
  const auto id = it->second["id"].get<std::uint64_t>();
  if (id == 0 || id > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

std::optional<Frame> ScriptedFocusPlatform::frame_of(WindowRef window) {
  std::lock_guard lk(mu_);
  const auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.contains("frame")) return std::nullopt;
  return frame_from(it->second["frame"]);
}

WindowAttributes ScriptedFocusPlatform::attributes(WindowRef window) {
  std::lock_guard lk(mu_);
  WindowAttributes a;
  const auto it = windows_.find(window);
  if (it == windows_.end()) return a;
  const auto& w = it->second;
  auto str = [&](const char* k) {
    return w.contains(k) && w[k].is_string() ? std::optional<std::string>(w[k].get<std::string>()) : std::nullopt;
  };
  auto flag = [&](const char* k) {
    return w.contains(k) && w[k].is_boolean() ? std::optional<bool>(w[k].get<bool>()) : std::nullopt;
  };
  a.title = str("title");
  a.document = str("document");
  a.fullscreen = flag("fullscreen");
  a.minimized = flag("minimized");
  return a;
}

std::optional<std::vector<sck_capture::WindowDict>> ScriptedFocusPlatform::window_list() {
  ++list_reads_;
  std::lock_guard lk(mu_);
  if (!list_.is_array()) return std::nullopt;
  std::vector<sck_capture::WindowDict> out;
  for (const auto& row : list_) {
    sck_capture::WindowDict d;
    if (row.is_object()) {
      for (const auto& [k, v] : row.items()) d[k] = dict_value(v);
    }
    out.push_back(std::move(d));
  }
  return out;
}

void ScriptedFocusPlatform::activate(std::int32_t pid) {
  NotificationSink sink;
  {
    std::lock_guard lk(mu_);
    activations_.push_back(pid);
    if (!apps_.contains(pid)) return;
    frontmost_ = pid;
    sink = sink_;
  }
  if (sink) sink(Notification{Notification::Kind::ApplicationActivated, pid, 0, {}});
}

WindowRef ScriptedFocusPlatform::ref(const std::string& name) const {
  std::lock_guard lk(mu_);
  const auto it = refs_.find(name);
  return it == refs_.end() ? 0 : it->second;
}

void ScriptedFocusPlatform::set_focused(std::int32_t pid, std::optional<std::string> window) {
  std::lock_guard lk(mu_);
  auto& app = apps_[pid];
  if (window) {
    app["focused"] = *window;
  } else {
    app.erase("focused");
  }
}

void ScriptedFocusPlatform::set_frame(const std::string& window, std::optional<Frame> frame) {
  std::lock_guard lk(mu_);
  const auto r = refs_.find(window);
  if (r == refs_.end()) return;
  auto& w = windows_[r->second];
  if (frame) {
    w["frame"] = {{"x", frame->x}, {"y", frame->y}, {"width", frame->width}, {"height", frame->height}};
  } else {
    w.erase("frame");
  }
}

void ScriptedFocusPlatform::set_window_list(const Json& list) {
  std::lock_guard lk(mu_);
  list_ = list;
}

void ScriptedFocusPlatform::fire(std::string_view name) {
  NotificationSink sink;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (!newest_ || !newest_->registered(name)) return;
    id = newest_->id();
    sink = sink_;
  }
  if (sink) sink(Notification{Notification::Kind::Accessibility, 0, id, std::string(name)});
}

std::vector<std::int32_t> ScriptedFocusPlatform::activations() const {
  std::lock_guard lk(mu_);
  return activations_;
}

std::map<WindowRef, std::multiset<std::string>> ScriptedFocusPlatform::window_registrations() const {
  std::lock_guard lk(mu_);
  std::map<WindowRef, std::multiset<std::string>> out;
  if (!newest_) return out;
  for (const auto& [el, names] : newest_->regs_) {
    if (el != 0 && !names.empty()) out[el] = names;
  }
  return out;
}

}  // namespace vistrel::focus_watcher
