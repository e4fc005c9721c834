#include "vistrel/a11y/platform/platform.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "vistrel/a11y/platform/atspi.hpp"
#include "vistrel/a11y/platform/scripted.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

#include "../tree/log_targets.hpp"

namespace vistrel::a11y {

void sleep_on(runtime::Clock& clock, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  if (auto* v = dynamic_cast<runtime::VirtualClock*>(&clock)) {
    v->advance(std::chrono::duration_cast<runtime::Duration>(d));
    return;
  }
  std::this_thread::sleep_for(d);
}

namespace {

class UnavailablePlatform final : public AxPlatform {
 public:
  std::string backend_name() const override { return "unavailable"; }
  bool is_trusted(bool) override { return false; }
  AxElement system_wide() override { return {}; }
  AxElement application(std::int32_t) override { return {}; }
  std::optional<AxElement> element_at(const AxElement&, double, double) override { return std::nullopt; }
  std::vector<AxRunningApp> running_applications() override { return {}; }
  std::optional<AxRunningApp> running_application(std::int32_t) override { return std::nullopt; }
  std::optional<std::string> read_string(const AxElement&, std::string_view) override { return std::nullopt; }
  std::optional<bool> read_bool(const AxElement&, std::string_view) override { return std::nullopt; }
  std::optional<AxElement> read_element(const AxElement&, std::string_view) override { return std::nullopt; }
  std::optional<std::vector<AxElement>> read_list(const AxElement&, std::string_view) override { return std::nullopt; }
  std::optional<AxPoint> read_point(const AxElement&, std::string_view) override { return std::nullopt; }
  std::optional<AxSize> read_size(const AxElement&, std::string_view) override { return std::nullopt; }
  AxStatus set_bool(const AxElement&, std::string_view, bool) override { return AxStatus::ApiDisabled; }
  void set_messaging_timeout(const AxElement&, float) override {}
  std::expected<std::int64_t, AxStatus> line_for_index(const AxElement&, std::int64_t) override {
    return std::unexpected(AxStatus::ApiDisabled);
  }
  std::expected<AxRect, AxStatus> bounds_for_range(const AxElement&, std::int64_t, std::int64_t) override {
    return std::unexpected(AxStatus::ApiDisabled);
  }
  std::uint32_t window_id(const AxElement&) override { return 0; }
  A11yResult<std::unique_ptr<AxObserver>> create_observer(std::int32_t, AxNotificationCallback) override {
    return std::unexpected(A11yError{A11yErrorKind::backend, "unavailable", "no accessibility backend"});
  }
};

std::mutex g_mu;
std::shared_ptr<AxPlatform> g_platform;

}  // namespace

std::shared_ptr<AxPlatform> make_unavailable_platform() { return std::make_shared<UnavailablePlatform>(); }

A11yResult<std::shared_ptr<AxPlatform>> make_platform(std::string_view spec, std::shared_ptr<runtime::Clock> clock) {
  if (spec.empty() || spec == "atspi") return make_atspi_platform();
  if (spec.starts_with("scripted:")) {
    const std::string path(spec.substr(9));
    if (path.empty())
      return std::unexpected(A11yError{A11yErrorKind::backend, "VISTREL_A11Y_BACKEND", "scripted: needs a file"});
    return make_scripted_platform(path, std::move(clock));
  }
  return std::unexpected(A11yError{A11yErrorKind::backend, "VISTREL_A11Y_BACKEND",
                                   fmt::format("unknown backend `{}` (expected atspi or scripted:<file>)", spec)});
}

A11yResult<std::shared_ptr<AxPlatform>> make_platform_from_env(std::shared_ptr<runtime::Clock> clock) {
  const char* v = std::getenv("VISTREL_A11Y_BACKEND");
  return make_platform(v ? std::string_view(v) : std::string_view{}, std::move(clock));
}

std::shared_ptr<AxPlatform> platform() {
  std::lock_guard lk(g_mu);
  if (!g_platform) {
    auto p = make_platform_from_env(runtime::real_clock());
    if (p) {
      g_platform = std::move(*p);
    } else {
      log::error(kPlatformTarget, "accessibility backend: {}", p.error().to_string());
      g_platform = make_unavailable_platform();
    }
  }
  return g_platform;
}

std::shared_ptr<AxPlatform> set_platform(std::shared_ptr<AxPlatform> p) {
  std::lock_guard lk(g_mu);
  return std::exchange(g_platform, std::move(p));
}

}  // namespace vistrel::a11y
