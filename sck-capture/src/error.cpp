#include "vistrel/sck_capture/error.hpp"

#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::sck_capture {

CaptureKitError CaptureKitError::failed(std::string_view text) {
  return {Kind::Failed, fmt::format("Capture failed: {}", text), nullptr};
}
CaptureKitError CaptureKitError::permission_denied() {
  return {Kind::PermissionDenied, std::string(kPermissionText), nullptr};
}
CaptureKitError CaptureKitError::no_monitors() { return {Kind::NoMonitors, "No monitors found", nullptr}; }
CaptureKitError CaptureKitError::monitor_not_found(std::uint32_t id) {
  return {Kind::MonitorNotFound, fmt::format("Monitor with id {} not found", id), nullptr};
}

std::string CaptureKitError::to_string() const {
  std::string text = source ? fmt::format("{}: {}", message, source->to_string()) : message;
  return context.empty() ? text : context + ": " + text;
}

std::string PlatformError::to_string() const {
  std::string text =
      domain.empty() && code == 0 ? message : fmt::format("Error Domain={} Code={} \"{}\"", domain, code, message);
  return context.empty() ? text : context + ": " + text;
}

std::string_view kind_name(CaptureKitError::Kind kind) {
  switch (kind) {
    case CaptureKitError::Kind::PermissionDenied:
      return "PermissionDenied";
    case CaptureKitError::Kind::NoMonitors:
      return "NoMonitors";
    case CaptureKitError::Kind::MonitorNotFound:
      return "MonitorNotFound";
    case CaptureKitError::Kind::Failed:
      return "Failed";
  }
  return "Failed";
}

}  // namespace vistrel::sck_capture
