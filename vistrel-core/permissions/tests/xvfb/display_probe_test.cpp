// The screen-recording probe through the X11 backend with a display to reach, and without one.
#include <cstdlib>

#include <gtest/gtest.h>

#include "vistrel/core/permissions/permissions.hpp"
#include "vistrel/sck_capture/platform.hpp"
#include "vistrel/testing/scoped_env.hpp"

namespace vistrel::core::permissions {
namespace {

TEST(ScreenProbeOnX11, GrantedWhileTheDisplayAnswersDeniedWhenItDoesNot) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "needs the xvfb fixture";
  const std::string reachable = display;
  auto old = sck_capture::set_platform(sck_capture::make_x11_platform());
  EXPECT_EQ(check_permissions().screen_recording, PermissionStatus::Granted);
  {
    // A display number nothing serves.
    vistrel::testing::ScopedEnv gone("DISPLAY", ":9473");
    sck_capture::set_platform(sck_capture::make_x11_platform());
    EXPECT_EQ(check_permissions().screen_recording, PermissionStatus::Denied);
  }
  sck_capture::set_platform(sck_capture::make_x11_platform(reachable));
  EXPECT_EQ(check_permissions().screen_recording, PermissionStatus::Granted);
  sck_capture::set_platform(old);
}

}  // namespace
}  // namespace vistrel::core::permissions
