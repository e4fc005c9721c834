#include "vistrel/core/permissions/permissions.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/sck_capture/platform.hpp"
#include "vistrel/secrets/keychain.hpp"

namespace vistrel::core::permissions {

namespace {

PermissionStatus screen_status() {
  auto screen = sck_capture::platform();
  if (!screen) return PermissionStatus::Denied;
  if (screen->preflight_capture_access()) return PermissionStatus::Granted;
  auto image = screen->window_list_image(sck_capture::Rect{0, 0, 1, 1});
  return image ? PermissionStatus::Granted : PermissionStatus::Denied;
}

PermissionStatus accessibility_status() {
  auto ax = a11y::platform();
  return ax && ax->is_trusted(false) ? PermissionStatus::Granted : PermissionStatus::Denied;
}

}  // namespace

bool counts_as_granted(PermissionStatus s) {
  return s == PermissionStatus::Granted || s == PermissionStatus::Unavailable;
}

PermissionsCheck check_permissions() {
  PermissionsCheck c;
  c.screen_recording = screen_status();
  c.microphone = PermissionStatus::Granted;
  c.accessibility = accessibility_status();
  return c;
}

bool keychain_accessible(const std::filesystem::path& data_dir) {
  if (!secrets::should_encrypt_store(data_dir)) return true;
  return secrets::keychain_get_key().kind != secrets::KeyLookupKind::Denied;
}

bool keychain_accessible() { return keychain_accessible(default_data_dir()); }

std::string terminal_app_name() {
  const char* v = std::getenv("TERM_PROGRAM");
  if (v && is_valid_utf8(v)) return v;
  return "your terminal emulator";
}

bool write_permission_report(const PermissionsCheck& check, bool check_screen, bool check_microphone,
                             std::string_view terminal, const std::function<void(std::string_view)>& write) {
  bool required_ok = true;
  const std::string hint = fmt::format("    grant access to \"{}\" in:\n", terminal);
  if (check_screen) {
    if (check.screen_recording == PermissionStatus::Granted) {
      write("  screen recording: ok\n");
    } else {
      write("  screen recording: missing\n");
      write(hint);
      write("    an X display this process can reach (DISPLAY)\n");
      required_ok = false;
    }
  }
  if (check_microphone) {
    if (counts_as_granted(check.microphone)) {
      write("  microphone: ok\n");
    } else {
      write("  microphone: missing\n");
      write(hint);
      write("    the PulseAudio server of this session\n");
      required_ok = false;
    }
  }
  if (check.accessibility == PermissionStatus::Granted) {
    write("  accessibility: ok\n");
  } else {
    write("  accessibility: missing (input capture will be disabled)\n");
    write(hint);
    write("    the AT-SPI accessibility bus of this session (at-spi2-core)\n");
  }
  if (!required_ok) {
    write("\n");
    write("run \"vistrel\" again after granting permissions.\n");
  }
  return required_ok;
}

bool print_permission_report(bool check_screen, bool check_microphone) {
  auto to_stderr = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
  return write_permission_report(check_permissions(), check_screen, check_microphone, terminal_app_name(), to_stderr);
}

}  // namespace vistrel::core::permissions
