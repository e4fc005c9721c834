#pragma once
// The scripted screen backend: a JSON script (plus PNG files beside it) that tests drive.
//
// Keys (all optional):
//   "product_version": text printed by the version tool, or null when the tool cannot run
//   "fetches": [content | {"error": text, "domain": text, "code": n}], one per content fetch, the last repeats
//   "content": content (when "fetches" is absent)
//      content = {"displays": [{"id", "frame": [x,y,w,h], "width", "height"}], "windows": [ids]}
//   "online_display_count": n
//   "display_state": {"<id>":
//   {"pixels_wide","pixels_high","bounds":[x,y,w,h],"builtin","active","asleep","main","model"}} "screenshots": [shot],
//   one per screenshot, the last repeats; shot =
//      {"png": file} | {"fill": [r,g,b,a]} (at the requested size) | {"error": text} | {"no_image_buffer": true}
//      | {"throw": text} | {"buffer": {"width","height","bytes_per_row","planes","base_null","lock","unlock","fault"}}
//   "stream": {"frames": n, "error": text} frames pushed at start, then idle until stopped
//   "active_displays": [ids] | {"error": text};  "fallback_image": shot
//   "windows": [window dictionaries] | null (the list cannot be copied)
//   "focused": {"pid", "title"};  "applications": [{"pid","name","bundle_id","active"}]
//   "cursor": {"x","y"};  "preflight": bool
#include <atomic>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::sck_capture {

class ScriptedPlatform final : public ScreenPlatform {
 public:
  ScriptedPlatform(nlohmann::json script, std::filesystem::path base_dir);
  ~ScriptedPlatform() override;

  std::string backend_name() const override { return "scripted"; }
  std::expected<ContentPtr, PlatformError> get_shareable_content() override;
  std::uint32_t online_display_count() override;
  DisplayState display_state(std::uint32_t display_id) override;
  std::expected<Sample, PlatformError> capture_screenshot(const ShareableContent& content, const ScDisplay& display,
                                                          const std::vector<std::uint32_t>& excluded,
                                                          const CaptureConfig& config) override;
  std::expected<std::unique_ptr<PlatformStream>, PlatformError> start_stream(const ShareableContent& content,
                                                                             const ScDisplay& display,
                                                                             const std::vector<std::uint32_t>& excluded,
                                                                             const CaptureConfig& config,
                                                                             FrameCallback on_frame) override;
  std::optional<std::string> product_version_output() override;
  std::expected<std::vector<std::uint32_t>, std::string> active_display_list() override;
  std::expected<FallbackImage, std::string> window_list_image(const Rect& bounds) override;
  std::optional<std::vector<WindowDict>> window_list() override;
  std::optional<FocusedWindow> focused_window() override;
  std::optional<RunningApplication> running_application(std::int32_t pid) override;
  std::vector<RunningApplication> running_applications() override;
  bool preflight_capture_access() override;
  bool request_capture_access() override;
  std::optional<Point> cursor_position() override;
  Subscription on_workspace_event(WorkspaceCallback cb) override;
  Subscription on_display_reconfiguration(ReconfigurationCallback cb) override;

  // Observations for tests.
  int fetch_count() const { return fetches_.load(); }
  int capture_request_count() const { return capture_requests_.load(); }
  int screenshot_count() const { return screenshots_.load(); }
  int window_list_count() const { return window_lists_.load(); }
  int fallback_image_count() const { return fallback_images_.load(); }
  std::vector<std::uint32_t> last_excluded() const;
  CaptureConfig last_config() const;
  // Sends a notification to the registered callbacks.
  void emit_workspace_event(const WorkspaceEvent& e);
  void emit_reconfiguration(std::uint32_t display_id, std::uint32_t flags);

 private:
  const nlohmann::json& pick(const char* key, std::atomic<int>& counter) const;

  nlohmann::json script_;
  std::filesystem::path base_;
  std::atomic<int> capture_requests_{0};
  std::atomic<int> fetches_{0}, screenshots_{0}, window_lists_{0}, fallback_images_{0};
  mutable std::mutex mu_;
  std::vector<std::uint32_t> last_excluded_;
  CaptureConfig last_config_;
  std::vector<std::pair<int, WorkspaceCallback>> ws_cbs_;
  std::vector<std::pair<int, ReconfigurationCallback>> rc_cbs_;
  int next_cb_ = 0;
};

// A window dictionary from JSON: integers, floats, strings, booleans and nested objects; null drops the key.
WindowDict window_dict_from_json(const nlohmann::json& j);

}  // namespace vistrel::sck_capture
