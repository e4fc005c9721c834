#pragma once
// A small in-memory accessibility backend for the recorder's tests.
#include <map>
#include <mutex>
#include <thread>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::a11y::recorder::testing {

struct FakeNode : AxElementData {
  std::map<std::string, std::string, std::less<>> strings;
  std::optional<AxPoint> position;
  std::optional<AxSize> size;
};

class FakeAx : public AxPlatform {
 public:
  struct App {
    std::int32_t pid;
    std::optional<std::string> name;
    std::optional<std::string> window_title;  // absent: no focused window title
  };

  mutable std::mutex m;
  bool trusted = true;
  bool lookup_fails = false;
  std::vector<App> apps;
  std::int32_t focused_pid = 0;
  std::shared_ptr<FakeNode> focused;   // the focused element
  std::shared_ptr<FakeNode> at_point;  // what element_at finds
  std::int32_t at_point_pid = 100;
  std::vector<std::pair<std::int32_t, std::string>> set_bools;  // (pid, attribute=false)
  std::vector<std::pair<std::int32_t, std::string>> registered;
  std::vector<float> system_wide_timeouts;
  int observers_created = 0;
  std::shared_ptr<runtime::VirtualClock> clock;  // observers' run_for advances it when set

  static std::shared_ptr<FakeNode> node(std::map<std::string, std::string, std::less<>> s) {
    auto n = std::make_shared<FakeNode>();
    n->strings = std::move(s);
    return n;
  }
  void focus(std::int32_t pid) {
    std::lock_guard lk(m);
    focused_pid = pid;
  }
  App* app(std::int32_t pid) {
    for (auto& a : apps) {
      if (a.pid == pid) return &a;
    }
    return nullptr;
  }

  std::string backend_name() const override { return "fake"; }
  bool is_trusted(bool) override { return trusted; }
  AxElement system_wide() override { return AxElement(sw_, -1); }
  AxElement application(std::int32_t pid) override { return AxElement(std::make_shared<AppNode>(pid), pid); }
  std::optional<AxElement> element_at(const AxElement&, double, double) override {
    std::lock_guard lk(m);
    if (!at_point) return std::nullopt;
    return AxElement(at_point, at_point_pid);
  }
  std::vector<AxRunningApp> running_applications() override { return {}; }
  std::optional<AxRunningApp> running_application(std::int32_t pid) override {
    std::lock_guard lk(m);
    if (auto* a = app(pid)) return AxRunningApp{a->pid, a->name, a->pid == focused_pid};
    return std::nullopt;
  }
  std::optional<std::string> read_string(const AxElement& e, std::string_view attr) override {
    std::lock_guard lk(m);
    if (auto* w = e.as<WindowNode>()) {
      if (attr == "AXTitle") {
        if (auto* a = app(w->pid)) return a->window_title;
      }
      return std::nullopt;
    }
    if (auto* n = e.as<FakeNode>()) {
      auto it = n->strings.find(attr);
      if (it != n->strings.end()) return it->second;
    }
    return std::nullopt;
  }
  std::optional<bool> read_bool(const AxElement&, std::string_view) override { return std::nullopt; }
  std::optional<AxElement> read_element(const AxElement& e, std::string_view attr) override {
    std::lock_guard lk(m);
    if (e.data() == sw_.get() && attr == "AXFocusedApplication") {
      if (lookup_fails || focused_pid == 0) return std::nullopt;
      return AxElement(std::make_shared<AppNode>(focused_pid), focused_pid);
    }
    if (e.data() == sw_.get() && attr == "AXFocusedUIElement") {
      if (!focused) return std::nullopt;
      return AxElement(focused, focused_pid);
    }
    if (auto* a = e.as<AppNode>(); a && attr == "AXFocusedWindow") {
      return AxElement(std::make_shared<WindowNode>(a->pid), a->pid);
    }
    return std::nullopt;
  }
  std::optional<std::vector<AxElement>> read_list(const AxElement&, std::string_view) override { return std::nullopt; }
  std::optional<AxPoint> read_point(const AxElement& e, std::string_view attr) override {
    std::lock_guard lk(m);
    auto* n = e.as<FakeNode>();
    return n && attr == "AXPosition" ? n->position : std::nullopt;
  }
  std::optional<AxSize> read_size(const AxElement& e, std::string_view attr) override {
    std::lock_guard lk(m);
    auto* n = e.as<FakeNode>();
    return n && attr == "AXSize" ? n->size : std::nullopt;
  }
  AxStatus set_bool(const AxElement& e, std::string_view attr, bool) override {
    std::lock_guard lk(m);
    set_bools.emplace_back(e.pid(), std::string(attr));
    return AxStatus::AttributeUnsupported;
  }
  void set_messaging_timeout(const AxElement& e, float s) override {
    std::lock_guard lk(m);
    if (e.data() == sw_.get()) system_wide_timeouts.push_back(s);
  }
  std::expected<std::int64_t, AxStatus> line_for_index(const AxElement&, std::int64_t) override {
    return std::unexpected(AxStatus::Failure);
  }
  std::expected<AxRect, AxStatus> bounds_for_range(const AxElement&, std::int64_t, std::int64_t) override {
    return std::unexpected(AxStatus::Failure);
  }
  std::uint32_t window_id(const AxElement&) override { return 0; }
  A11yResult<std::unique_ptr<AxObserver>> create_observer(std::int32_t pid, AxNotificationCallback cb) override {
    std::lock_guard lk(m);
    ++observers_created;
    return std::make_unique<Observer>(this, pid, std::move(cb));
  }

 private:
  struct AppNode : AxElementData {
    explicit AppNode(std::int32_t p) : pid(p) {}
    std::int32_t pid;
  };
  struct WindowNode : AxElementData {
    explicit WindowNode(std::int32_t p) : pid(p) {}
    std::int32_t pid;
  };
  struct Observer : AxObserver {
    Observer(FakeAx* o, std::int32_t p, AxNotificationCallback c) : owner(o), pid_(p), cb(std::move(c)) {}
    FakeAx* owner;
    std::int32_t pid_;
    AxNotificationCallback cb;
    std::int32_t pid() const override { return pid_; }
    bool add_notification(const AxElement&, std::string_view n) override {
      std::lock_guard lk(owner->m);
      owner->registered.emplace_back(pid_, std::string(n));
      return true;
    }
    bool remove_notification(const AxElement&, std::string_view) override { return true; }
    void run_for(std::chrono::nanoseconds d) override {
      if (owner->clock) return owner->clock->advance(std::chrono::duration_cast<runtime::Duration>(d));
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(5)));
    }
  };
  std::shared_ptr<AxElementData> sw_ = std::make_shared<FakeNode>();
};

}  // namespace vistrel::a11y::recorder::testing
