#pragma once
// What the sleep monitor needs of the login session: the screen lock reading (no session counts
// as unlocked), lock and unlock notices, and will-sleep and did-wake. Backends: logind over the
// system bus (sd-bus, on a thread of its own; a "sleep" delay inhibitor is held while awake, so
// will-sleep's steps run before the machine sleeps) and a scripted file for tests.
// VISTREL_SESSION_BACKEND chooses: "logind" (default) or "scripted:<file>".
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vistrel::engine::monitors::platform {

struct SessionCallbacks {
  std::function<void()> locked, unlocked;
  // The machine is about to sleep; the inhibitor is released once this returns.
  std::function<void()> will_sleep;
  std::function<void()> did_wake;
};

class SessionPlatform {
 public:
  virtual ~SessionPlatform() = default;
  virtual std::string_view name() const = 0;  // "logind", "scripted"
  // The lock reading; blocking (logind: one property read on a connection of its own).
  virtual bool screen_locked() = 0;
  // Starts delivering the callbacks on the backend's own thread. An error says why the facility
  // cannot be used (nothing is delivered then).
  virtual std::expected<void, std::string> start(SessionCallbacks callbacks) = 0;
  // Whether the lock state can be followed (logind: a session was found).
  virtual bool tracks_lock() const { return true; }
  // Ends the thread (joined) and drops what it holds; idempotent.
  virtual void stop() = 0;
};

std::shared_ptr<SessionPlatform> make_logind_session();

// A file of commands, one a line, read as it grows (every 50 ms): "lock" and "unlock" (the
// reading and its notice), "locked" and "unlocked" (the reading only, no notice), "sleep" and
// "wake". `inhibitor_state` (optional) is written "held" or "released" as a logind backend would
// hold its delay inhibitor.
std::shared_ptr<SessionPlatform> make_scripted_session(std::filesystem::path file,
                                                       std::filesystem::path inhibitor_state = {});

// By VISTREL_SESSION_BACKEND; an error for an unknown value.
std::expected<std::shared_ptr<SessionPlatform>, std::string> session_platform_for(std::string_view spec);

}  // namespace vistrel::engine::monitors::platform
