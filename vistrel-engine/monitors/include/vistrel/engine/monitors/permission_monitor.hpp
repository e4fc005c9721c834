#pragma once
// The permission monitor: every 5 s it re-reads the permissions and sends "permission_lost" and
// "permission_restored" on the event bus when one changes. Within 10 s of a wake every change is
// ignored; a second loss of one kind within 5 s of the first is held back (it is reported on the
// first reading after that). The capture supervisor feeds its own screen observations in through
// `permission_check`. One state per process.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/core/permissions/permissions.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::monitors {

enum class PermissionKind { ScreenRecording, Microphone, Accessibility, Keychain };
std::string_view permission_kind_name(PermissionKind k);  // "ScreenRecording", ... (logs)
std::string_view permission_kind_wire(PermissionKind k);  // "screen_recording", ... (events)
std::optional<PermissionKind> parse_permission_kind(std::string_view wire);

inline constexpr std::chrono::seconds kPermissionPollInterval{5};
inline constexpr std::chrono::seconds kPermissionWakeGrace{10};
inline constexpr std::chrono::seconds kPermissionLossCooldown{5};

// What the monitor reads; both run on the blocking pool.
struct PermissionReaders {
  std::function<core::permissions::PermissionsCheck()> check = [] { return core::permissions::check_permissions(); };
  std::function<bool()> keychain = [] { return core::permissions::keychain_accessible(); };
};

// Reads the start state and spawns the loop on the current runtime; the runtime's clock gives the
// instants of the grace and cooldown. A second call does nothing and returns an empty handle.
std::optional<runtime::JoinHandle<void>> permission_monitor_start(PermissionReaders readers = {});
void permission_check(PermissionKind kind, bool granted, std::optional<std::string> reason);
// Starts the 10 s wake grace; callable from any thread.
void permission_monitor_note_wake();

namespace testing {
// Forgets the state, as a fresh process would have it.
void reset_permission_monitor();
}  // namespace testing

}  // namespace vistrel::engine::monitors
