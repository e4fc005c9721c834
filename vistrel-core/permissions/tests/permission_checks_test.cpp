// The permission readings on Linux, the report and the keychain reading.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/core/permissions/permissions.hpp"
#include "vistrel/sck_capture/platform.hpp"
#include "vistrel/sck_capture/scripted.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/platform/keychain_backend.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::core::permissions {
namespace {

using S = PermissionStatus;

std::string report(const PermissionsCheck& c, bool screen, bool mic, bool* ok = nullptr) {
  std::string out;
  const bool r = write_permission_report(c, screen, mic, "xterm", [&](std::string_view s) { out += s; });
  if (ok) *ok = r;
  return out;
}

TEST(PermissionReport, Goldens) {
  struct Case {
    const char* name;
    PermissionsCheck check;
    bool screen, mic;
    bool ok;
    std::string text;
  };
  const std::string closing = "\nrun \"vistrel\" again after granting permissions.\n";
  const std::string hint = "    grant access to \"xterm\" in:\n";
  const Case cases[] = {
      {"all granted",
       {S::Granted, S::Granted, S::Granted},
       true,
       true,
       true,
       "  screen recording: ok\n  microphone: ok\n  accessibility: ok\n"},
      {"microphone class unavailable",
       {S::Granted, S::Unavailable, S::Granted},
       true,
       true,
       true,
       "  screen recording: ok\n  microphone: ok\n  accessibility: ok\n"},
      {"screen missing",
       {S::Denied, S::Granted, S::Granted},
       true,
       true,
       false,
       "  screen recording: missing\n" + hint + "    an X display this process can reach (DISPLAY)\n" +
           "  microphone: ok\n  accessibility: ok\n" + closing},
      {"no screen asked, microphone not determined",
       {S::Denied, S::NotDetermined, S::Granted},
       false,
       true,
       false,
       "  microphone: missing\n" + hint + "    the PulseAudio server of this session\n  accessibility: ok\n" + closing},
      {"only accessibility missing",
       {S::Granted, S::Granted, S::Denied},
       true,
       true,
       true,
       "  screen recording: ok\n  microphone: ok\n  accessibility: missing (input capture will be disabled)\n" + hint +
           "    the AT-SPI accessibility bus of this session (at-spi2-core)\n"},
      {"nothing asked but accessibility",
       {S::Denied, S::Denied, S::Granted},
       false,
       false,
       true,
       "  accessibility: ok\n"},
  };
  for (const auto& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(report(c.check, c.screen, c.mic, &ok), c.text) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(PermissionReport, TerminalName) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  for (const Case& c : {Case{"kitty", "kitty"}, Case{"", ""}, Case{std::nullopt, "your terminal emulator"},
                        Case{std::string("\xff\xfe"), "your terminal emulator"}}) {
    vistrel::testing::ScopedEnv env("TERM_PROGRAM", c.value);
    EXPECT_EQ(terminal_app_name(), c.want) << c.value.value_or("(unset)");
  }
}

struct PlatformSwap : ::testing::Test {
  std::shared_ptr<sck_capture::ScreenPlatform> old_screen;
  std::shared_ptr<a11y::AxPlatform> old_ax;
  void SetUp() override {
    old_screen = sck_capture::set_platform(nullptr);
    old_ax = a11y::set_platform(a11y::make_unavailable_platform());
  }
  void TearDown() override {
    sck_capture::set_platform(old_screen);
    a11y::set_platform(old_ax);
  }
};

TEST_F(PlatformSwap, ScreenFromPreflightElseTheOnePixelImage) {
  const nlohmann::json pixel = {{"buffer", {{"width", 1}, {"height", 1}}}};
  struct Case {
    const char* name;
    nlohmann::json script;
    S want;
  };
  const Case cases[] = {
      {"preflight allows", {{"preflight", true}}, S::Granted},
      {"preflight refuses, the image comes", {{"preflight", false}, {"fallback_image", pixel}}, S::Granted},
      {"preflight refuses, no image", {{"preflight", false}, {"fallback_image", {{"error", "refused"}}}}, S::Denied},
  };
  for (const auto& c : cases) {
    sck_capture::set_platform(std::make_shared<sck_capture::ScriptedPlatform>(c.script, std::filesystem::path(".")));
    EXPECT_EQ(check_permissions().screen_recording, c.want) << c.name;
  }
  // The X11 backend without a display to reach.
  vistrel::testing::ScopedEnv display("DISPLAY", std::nullopt);
  sck_capture::set_platform(sck_capture::make_x11_platform());
  EXPECT_EQ(check_permissions().screen_recording, S::Denied);
}

TEST_F(PlatformSwap, MicrophoneAlwaysAndAccessibilityFromTheBus) {
  EXPECT_EQ(check_permissions().microphone, S::Granted);
  EXPECT_EQ(check_permissions().accessibility, S::Denied);  // the unavailable backend
  // AT-SPI with a session bus that does not exist.
  vistrel::testing::TempDir dir{"no-bus"};
  vistrel::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string());
  vistrel::testing::ScopedEnv atspi("AT_SPI_BUS_ADDRESS", std::nullopt);
  auto made = a11y::make_platform("atspi", nullptr);
  if (made) {
    a11y::set_platform(*made);
    EXPECT_EQ(check_permissions().accessibility, S::Denied);
  }
}

TEST(KeychainReading, DeniedOnlyForAnEncryptedStore) {
  vistrel::testing::TempDir dir{"keychain"};
  // A key "file" that is a folder: every lookup fails with an error other than "not found".
  std::filesystem::create_directories(dir.path() / "key-as-folder");
  auto denied = secrets::platform::make_key_file_backend(dir.path() / "key-as-folder");
  auto missing = secrets::platform::make_key_file_backend(dir.path() / "no-key");
  struct Case {
    const char* name;
    std::shared_ptr<secrets::platform::KeychainBackend> backend;
    bool encrypt;
    bool want;
  };
  for (const Case& c :
       {Case{"denied, plain store", denied, false, true}, Case{"denied, encrypted", denied, true, false},
        Case{"no key yet, encrypted", missing, true, true}}) {
    vistrel::testing::ScopedEnv env("VISTREL_ENCRYPT_STORE",
                                    c.encrypt ? std::optional<std::string>("1") : std::nullopt);
    secrets::testing::reset_keychain(c.backend);
    EXPECT_EQ(keychain_accessible(dir.path()), c.want) << c.name;
  }
  // A reading never creates the key.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-key"));
  secrets::testing::reset_keychain();
}

}  // namespace
}  // namespace vistrel::core::permissions
