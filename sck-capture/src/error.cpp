#include "vistrel/sck_capture/error.hpp"

#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::sck_capture {

CaptureKitError CaptureKitError::failed(std::string_view text) {
  return {Kind::Failed, fmt::format("Capture failed: {}", text), nullptr};
}
CaptureKitError CaptureKitError::permission_denied() { return {Kind::PermissionDenied, std::string(kPermissionText), nullptr}; }
CaptureKitError CaptureKitError::no_monitors() { return {Kind::NoMonitors, "No monitors found", nullptr}; }
CaptureKitError CaptureKitError::monitor_not_found(std::uint32_t id) {
  return {Kind::MonitorNotFound, fmt::format("Monitor with id {} not found", id), nullptr};
}

std::string CaptureKitError::to_string() const {
  if (source) return fmt::format("{}: {}", message, source->to_string());
  return message;
}

std::string PlatformError::debug_description() const {
  if (domain.empty() && code == 0) return description;
  return fmt::format("Error Domain={} Code={} \"{}\"", domain, code, description);
}

}  // namespace vistrel::sck_capture
