#include "vistrel/engine/vision/drm_pause.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "vistrel/events/flags.hpp"

using namespace vistrel;
using namespace vistrel::engine;
namespace sc = vistrel::sck_capture;

namespace {
sc::WindowDict win(std::string owner, std::optional<std::string> title, std::int64_t layer = 0) {
  sc::WindowDict d;
  d[std::string(sc::kCGWindowOwnerName)] = sc::DictValue{owner};
  if (title) d[std::string(sc::kCGWindowName)] = sc::DictValue{*title};
  d[std::string(sc::kCGWindowLayer)] = sc::DictValue{layer};
  return d;
}
}  // namespace

TEST(DrmPause, RecheckTable) {
  struct Case {
    const char* name;
    std::optional<FocusedAppInfo> app;
    std::optional<std::vector<sc::WindowDict>> windows;
    bool keep;
  } cases[] = {
      {"netflix app", FocusedAppInfo{"Netflix", {}}, std::vector<sc::WindowDict>{}, true},
      {"safari on netflix", FocusedAppInfo{"Safari", "https://www.netflix.com/watch/1"}, std::vector<sc::WindowDict>{},
       true},
      {"safari elsewhere, hulu window", FocusedAppInfo{"Safari", "https://example.org"},
       std::vector<sc::WindowDict>{win("Firefox", "Show - hulu.com")}, true},
      {"max", FocusedAppInfo{"Max", {}}, std::vector<sc::WindowDict>{}, true},
      {"maxima", FocusedAppInfo{"Maxima", {}}, std::vector<sc::WindowDict>{}, false},
      {"chrome window off layer 0", FocusedAppInfo{"Terminal", {}},
       std::vector<sc::WindowDict>{win("Google Chrome", "netflix.com", 3)}, false},
      {"unreadable list", FocusedAppInfo{"Terminal", {}}, std::nullopt, false},
      {"unknown focus", std::nullopt, std::vector<sc::WindowDict>{}, true},
  };
  for (const auto& k : cases) {
    events::DRM_CONTENT_PAUSED.store(true);
    DrmPauseSources s;
    s.focused_app = [&] { return k.app; };
    s.window_list = [&] { return k.windows; };
    EXPECT_EQ(drm_pause_recheck(s), k.keep) << k.name;
    EXPECT_EQ(events::DRM_CONTENT_PAUSED.load(), k.keep) << k.name;
  }
}

TEST(DrmPause, QueryFaultKeepsThePause) {
  events::DRM_CONTENT_PAUSED.store(true);
  DrmPauseSources s;
  s.focused_app = []() -> std::optional<FocusedAppInfo> { throw std::runtime_error("ax"); };
  s.window_list = [] { return std::optional<std::vector<sc::WindowDict>>{}; };
  EXPECT_TRUE(drm_pause_recheck(s));
  EXPECT_TRUE(events::DRM_CONTENT_PAUSED.load());
  events::DRM_CONTENT_PAUSED.store(false);
}
