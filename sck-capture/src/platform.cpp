#include "vistrel/sck_capture/platform.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "vistrel/runtime/log.hpp"

namespace vistrel::sck_capture {

std::optional<std::int64_t> dict_i64(const Dict& d, std::string_view key) {
  const auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second.value)) return *i;
  if (const auto* f = std::get_if<double>(&it->second.value)) {
    // A float number reads as an integer only when nothing is lost.
    if (std::isfinite(*f) && std::trunc(*f) == *f && *f >= -9223372036854775808.0 && *f < 9223372036854775808.0) {
      return static_cast<std::int64_t>(*f);
    }
  }
  return std::nullopt;
}

std::optional<double> dict_f64(const Dict& d, std::string_view key) {
  const auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* f = std::get_if<double>(&it->second.value)) return *f;
  if (const auto* i = std::get_if<std::int64_t>(&it->second.value)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::string> dict_string(const Dict& d, std::string_view key) {
  const auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second.value)) return *s;
  return std::nullopt;
}

const Dict* dict_dict(const Dict& d, std::string_view key) {
  const auto it = d.find(key);
  if (it == d.end()) return nullptr;
  if (const auto* p = std::get_if<std::shared_ptr<const Dict>>(&it->second.value)) return p->get();
  return nullptr;
}

namespace {

// Every call fails with one reason (an unusable backend setting).
class UnavailablePlatform final : public ScreenPlatform {
 public:
  explicit UnavailablePlatform(std::string why) : why_(std::move(why)) {}
  std::string backend_name() const override { return "unavailable"; }
  std::expected<ContentPtr, PlatformError> get_shareable_content() override { return std::unexpected(err()); }
  std::uint32_t online_display_count() override { return 0; }
  DisplayState display_state(std::uint32_t) override { return {}; }
  std::expected<Sample, PlatformError> capture_screenshot(const ShareableContent&, const ScDisplay&,
                                                          const std::vector<std::uint32_t>&,
                                                          const CaptureConfig&) override {
    return std::unexpected(err());
  }
  std::expected<std::unique_ptr<PlatformStream>, PlatformError> start_stream(const ShareableContent&, const ScDisplay&,
                                                                             const std::vector<std::uint32_t>&,
                                                                             const CaptureConfig&,
                                                                             FrameCallback) override {
    return std::unexpected(err());
  }
  std::optional<std::string> product_version_output() override { return std::nullopt; }
  std::optional<bool> capture_kit_override() const override { return true; }
  std::expected<std::vector<std::uint32_t>, std::string> active_display_list() override {
    return std::unexpected(why_);
  }
  std::expected<FallbackImage, std::string> window_list_image(const Rect&) override { return std::unexpected(why_); }
  std::optional<std::vector<WindowDict>> window_list() override { return std::nullopt; }
  std::optional<FocusedWindow> focused_window() override { return std::nullopt; }
  std::optional<RunningApplication> running_application(std::int32_t) override { return std::nullopt; }
  std::vector<RunningApplication> running_applications() override { return {}; }
  bool preflight_capture_access() override { return false; }
  std::optional<Point> cursor_position() override { return std::nullopt; }
  Subscription on_workspace_event(WorkspaceCallback) override { return {}; }
  Subscription on_display_reconfiguration(ReconfigurationCallback) override { return {}; }

 private:
  PlatformError err() const { return {"", 0, why_}; }
  std::string why_;
};

std::mutex g_mu;
std::shared_ptr<ScreenPlatform> g_platform;

std::shared_ptr<ScreenPlatform> make_from_env() {
  const char* env = std::getenv("VISTREL_SCREEN_BACKEND");
  const std::string choice = env ? env : "";
  if (choice.empty() || choice == "x11") return make_x11_platform();
  if (choice.rfind("scripted:", 0) == 0) return make_scripted_platform_from_file(choice.substr(9));
  log::error("sck_capture::capture", "unknown VISTREL_SCREEN_BACKEND '{}' (expected x11 or scripted:<file>)", choice);
  return std::make_shared<UnavailablePlatform>(fmt::format("unknown screen backend \"{}\"", choice));
}

}  // namespace

std::shared_ptr<ScreenPlatform> make_unavailable_platform(std::string why) {
  return std::make_shared<UnavailablePlatform>(std::move(why));
}

std::shared_ptr<ScreenPlatform> platform() {
  std::lock_guard lk(g_mu);
  if (!g_platform) g_platform = make_from_env();
  return g_platform;
}

std::shared_ptr<ScreenPlatform> set_platform(std::shared_ptr<ScreenPlatform> p) {
  std::lock_guard lk(g_mu);
  return std::exchange(g_platform, std::move(p));
}

}  // namespace vistrel::sck_capture
