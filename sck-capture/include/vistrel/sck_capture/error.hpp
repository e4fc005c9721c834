#pragma once
// The one error type of the screen capture kit layer.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::sck_capture {

struct CaptureKitError {
  enum class Kind {
    PermissionDenied,  // the screen-recording permission text, unprefixed
    NoMonitors,        // "No monitors found", unprefixed
    MonitorNotFound,   // "Monitor with id {} not found", unprefixed
    Failed,            // everything built through `failed` ("Capture failed: ...")
  };

  Kind kind = Kind::Failed;
  std::string message;
  std::shared_ptr<const CaptureKitError> source;  // never set by this layer; kept for callers that wrap
  std::string context;

  // "Capture failed: " + text.
  static CaptureKitError failed(std::string_view text);
  static CaptureKitError permission_denied();
  static CaptureKitError no_monitors();
  static CaptureKitError monitor_not_found(std::uint32_t display_id);

  // "[<context>: ]", the message, then ": " and the inner error when there is one.
  std::string to_string() const;
};
std::string_view kind_name(CaptureKitError::Kind kind);
static_assert(runtime::ComponentError<CaptureKitError>);

inline constexpr std::string_view kPermissionText =
    "Screen recording permission not granted. Grant access in System Settings > Privacy & Security > "
    "Screen Recording";

}  // namespace vistrel::sck_capture
