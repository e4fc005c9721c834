#pragma once
// The permissions recording needs, as this machine answers them: screen capture (the screen
// layer's preflight, else a 1x1 image at the origin), the microphone (PulseAudio asks no consent:
// always granted), accessibility (the AT-SPI layer's trust check) and the keychain key of an
// encrypted settings store. Also the report that start-up prints when it gives up waiting.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vistrel::core::permissions {

enum class PermissionStatus { Unavailable, NotDetermined, Granted, Denied };

struct PermissionsCheck {
  PermissionStatus screen_recording = PermissionStatus::Granted;  // Granted or Denied
  PermissionStatus microphone = PermissionStatus::Granted;        // any value
  PermissionStatus accessibility = PermissionStatus::Granted;     // Granted or Denied
  bool operator==(const PermissionsCheck&) const = default;
};

// Granted or Unavailable.
bool counts_as_granted(PermissionStatus s);

// Never fails; blocking (it may talk to the X server and the accessibility bus).
PermissionsCheck check_permissions();

// False only when the store of `data_dir` should be encrypted and the keychain refuses its key.
// Only looks the key up, never creates one.
bool keychain_accessible(const std::filesystem::path& data_dir);
bool keychain_accessible();  // the default data folder

// TERM_PROGRAM when it is set and valid UTF-8 (also when empty), else "your terminal emulator".
std::string terminal_app_name();

// Writes the report for `check` to `write` and returns whether every required permission is
// present (screen when `check_screen`, microphone when `check_microphone`; accessibility never
// counts). Nothing is opened: each missing item names what this machine needs.
bool write_permission_report(const PermissionsCheck& check, bool check_screen, bool check_microphone,
                             std::string_view terminal, const std::function<void(std::string_view)>& write);
// The report of check_permissions() on standard error.
bool print_permission_report(bool check_screen, bool check_microphone);

}  // namespace vistrel::core::permissions
