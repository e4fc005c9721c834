#pragma once
// A focus platform played from a JSON fixture, for tests:
//   "trusted": bool (true), "untrusted_reason": text, "parent_pid": int (else getppid()),
//   "frontmost": pid | null,
//   "applications": [{"pid", "name", "bundle_id", "observer": bool (true), "focused": window ref}],
//   "windows": [{"ref": text, "id": int | null, "frame": {"x","y","width","height"} | null,
//                "title", "document", "fullscreen", "minimized" (any JSON; wrong types read as absent)}],
//   "window_list": [row, ...] | null   rows: kCGWindowNumber, kCGWindowLayer, kCGWindowAlpha,
//                                      kCGWindowOwnerPID, kCGWindowBounds {"X","Y","Width","Height"}
//   "notifications": [{"at_ms": int, "kind": "activated" | "space" | "ax", "pid", "name",
//                      "focused": {"pid", "window"}, "frame": {"window", "frame"},
//                      "window_list": [...]}]   the optional members change the state first
// An "ax" entry reaches the newest observer when it registered that name.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "vistrel/focus_watcher/platform.hpp"

namespace vistrel::focus_watcher {

class ScriptedFocusPlatform final : public FocusPlatform {
 public:
  explicit ScriptedFocusPlatform(nlohmann::json fixture);
  ~ScriptedFocusPlatform() override;

  std::expected<void, std::string> check_trust() override;
  std::int32_t parent_pid() override;
  void start_notifications(NotificationSink sink) override;
  std::optional<std::int32_t> frontmost_application() override;
  std::optional<AppInfo> running_application(std::int32_t pid) override;
  std::unique_ptr<AppObserver> create_observer(std::int32_t pid) override;
  std::optional<WindowRef> focused_window(std::int32_t pid) override;
  std::optional<std::uint32_t> window_id(WindowRef window) override;
  std::optional<Frame> frame_of(WindowRef window) override;
  WindowAttributes attributes(WindowRef window) override;
  std::optional<std::vector<sck_capture::WindowDict>> window_list() override;
  void activate(std::int32_t pid) override;

  // Test controls.
  WindowRef ref(const std::string& name) const;  // the element of a fixture window
  void set_focused(std::int32_t pid, std::optional<std::string> window);
  void set_frame(const std::string& window, std::optional<Frame> frame);
  void set_window_list(const nlohmann::json& list);
  // Delivers an accessibility notification as the newest observer would.
  void fire(std::string_view name);
  std::vector<std::int32_t> activations() const;
  int window_list_reads() const { return list_reads_.load(); }
  // Window-notification registrations of the newest observer: element ref -> names.
  std::map<WindowRef, std::multiset<std::string>> window_registrations() const;

 private:
  class Observer;
  void apply(const nlohmann::json& entry);
  void play();

  mutable std::mutex mu_;
  nlohmann::json fixture_;
  std::map<std::string, WindowRef> refs_;
  std::map<WindowRef, nlohmann::json> windows_;
  std::map<std::int32_t, nlohmann::json> apps_;
  std::optional<std::int32_t> frontmost_;
  nlohmann::json list_;
  NotificationSink sink_;
  std::uint64_t next_observer_ = 1;
  Observer* newest_ = nullptr;
  std::vector<std::int32_t> activations_;
  std::atomic<int> list_reads_{0};
  std::thread player_;
  std::atomic<bool> stop_{false};
};

}  // namespace vistrel::focus_watcher
