#pragma once
// The sleep, wake and screen-lock monitor. It keeps SCREEN_IS_LOCKED (and AUDIO_SCREEN_LOCKED
// right after it) in step with the session, raises the stream-invalidation flags and signals on
// unlock, wake and display changes, pauses the database write queue from will-sleep until 5 s
// after wake, and after each wake probes the engine's own /health on its configured port.
// The session comes from the session layer (logind or scripted), displays from the screen layer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/monitors/platform/session.hpp"

namespace vistrel::sck_capture {
class ScreenPlatform;
}

namespace vistrel::engine::monitors {

inline constexpr std::chrono::seconds kLockPollInterval{5};
inline constexpr std::chrono::seconds kWakeCheckDelay{5};

struct SleepMonitorOptions {
  std::shared_ptr<platform::SessionPlatform> session;     // null: VISTREL_SESSION_BACKEND
  std::shared_ptr<sck_capture::ScreenPlatform> displays;  // null: no display watcher
  std::uint16_t port = 3030;                              // the engine's own API
  std::optional<std::string> api_key;                     // sent as a bearer token when set
};

struct WakeHealth {
  bool audio = false, vision = false;
};
// "frame_status" and "audio_status" of a /health body; "ok" and "healthy" count as healthy, and
// anything that is not a JSON object with text members as unhealthy.
WakeHealth wake_health_of(std::string_view body);

// Must run on a runtime thread: the poll and the wake tasks run there. One monitor per process;
// a second start while one runs does nothing.
void sleep_monitor_start(SleepMonitorOptions options = {});
// Cancels the wake tasks and the poll, stops the session thread (its inhibitor dropped) and the
// display watcher, and resumes the write queue if this monitor paused it and had not resumed yet.
boost::asio::awaitable<void> sleep_monitor_stop();

}  // namespace vistrel::engine::monitors
