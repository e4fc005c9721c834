#include "vistrel/audio/meeting_streaming/error.hpp"

namespace vistrel::audio::meeting_streaming {

std::string_view kind_name(LiveErrorKind kind) {
  switch (kind) {
    case LiveErrorKind::config:
      return "config";
    case LiveErrorKind::connect:
      return "connect";
    case LiveErrorKind::send:
      return "send";
    case LiveErrorKind::read:
      return "read";
    case LiveErrorKind::audio:
      return "audio";
    case LiveErrorKind::engine:
      return "engine";
    case LiveErrorKind::timed_out:
      return "timed_out";
  }
  return "unknown";
}

}  // namespace vistrel::audio::meeting_streaming
