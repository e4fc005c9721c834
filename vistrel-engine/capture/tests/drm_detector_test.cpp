// DRM detection: the name and address rules, the title rules and the pause flag.
#include "vistrel/engine/capture/drm_detector.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "vistrel/events/flags.hpp"
#include "vistrel/testing/log_capture.hpp"

using namespace vistrel::engine;
namespace events = vistrel::events;

namespace {
struct Reset {
  Reset() { events::DRM_CONTENT_PAUSED = false; }
  ~Reset() {
    events::DRM_CONTENT_PAUSED = false;
    detail::set_focused_app_query({});
  }
};
}  // namespace

TEST(DrmDetection, NativeAppsAndBrowsers) {
  struct Row {
    std::string_view name;
    bool drm, browser;
  };
  for (auto r : {Row{"Netflix", true, false}, Row{"MAX", true, false}, Row{"Maxthon", false, false},
                 Row{"HBO Max", true, false}, Row{"VMware Horizon Client", true, false}, Row{"Disney+", true, false},
                 Row{"Arc", false, true}, Row{"Microsoft Edge", false, true}, Row{"Opera GX", false, true},
                 Row{"Terminal", false, false}, Row{"Google Chrome", false, true}}) {
    EXPECT_EQ(is_native_drm_app(r.name), r.drm) << r.name;
    EXPECT_EQ(is_browser_app(r.name), r.browser) << r.name;
  }
}

TEST(DrmDetection, Urls) {
  struct Row {
    std::string_view url;
    bool drm;
  };
  for (auto r : {Row{"https://www.netflix.com/watch/123", true}, Row{"http://netflix.com", true},
                 Row{"https://eu.netflix.com/", true}, Row{"https://notnetflix.com/", false},
                 Row{"https://tv.apple.com/show", true}, Row{"https://apple.com/tv", false},
                 Row{"https://play.max.com/video", true}, Row{"https://max.com/", false},
                 Row{"https://www.amazon.com/gp/video/detail/x", true}, Row{"https://amazon.com/gp/video/", true},
                 Row{"https://amazon.com/gp/vide", false}, Row{"HTTPS://WWW.DAZN.COM/", true},
                 Row{"https://example.com/netflix.com", false}}) {
    EXPECT_EQ(is_drm_url(r.url), r.drm) << r.url;
  }
}

TEST(DrmDetection, TitleRules) {
  EXPECT_EQ(drm_url_from_title("Stranger Things | Netflix"), "https://netflix.com");
  EXPECT_EQ(drm_url_from_title("Watch Disney Plus"), "https://disneyplus.com");
  EXPECT_EQ(drm_url_from_title("HBO Max | Home"), "https://play.max.com");
  EXPECT_EQ(drm_url_from_title("Best TV deals"), "https://tv.apple.com");  // first labels match loosely
  EXPECT_EQ(drm_url_from_title("Docs"), std::nullopt);
}

TEST(DrmDetection, PrecheckAndForegroundCheck) {
  Reset reset;
  auto logs = vistrel::testing::LogCapture::install();
  int queries = 0;
  detail::set_focused_app_query([&]() -> std::optional<FocusedAppInfo> {
    ++queries;
    return FocusedAppInfo{"Firefox", std::string("https://www.netflix.com/watch")};
  });
  // Off: no query, and the foreground check clears a pause still set.
  EXPECT_FALSE(drm_precapture_check(false, std::nullopt));
  EXPECT_EQ(queries, 0);
  events::DRM_CONTENT_PAUSED = true;
  EXPECT_FALSE(drm_foreground_check(false, std::string("Netflix"), std::nullopt));
  EXPECT_FALSE(events::DRM_CONTENT_PAUSED);

  EXPECT_TRUE(drm_precapture_check(true, std::string("Netflix")));
  EXPECT_TRUE(events::DRM_CONTENT_PAUSED);
  EXPECT_EQ(queries, 0);
  EXPECT_TRUE(drm_precapture_check(true, std::nullopt));  // paused: at once
  EXPECT_EQ(queries, 0);
  // A known ordinary app clears it; an absent one keeps the current value.
  EXPECT_TRUE(drm_foreground_check(true, std::nullopt, std::nullopt));
  EXPECT_FALSE(drm_foreground_check(true, std::string("Terminal"), std::nullopt));
  EXPECT_FALSE(events::DRM_CONTENT_PAUSED);
  EXPECT_FALSE(drm_foreground_check(true, std::string(""), std::nullopt));
  // A browser trigger asks for the focused page.
  EXPECT_TRUE(drm_precapture_check(true, std::string("Firefox")));
  EXPECT_EQ(queries, 1);
  events::DRM_CONTENT_PAUSED = false;
  detail::set_focused_app_query([]() -> std::optional<FocusedAppInfo> { throw std::runtime_error("ax"); });
  EXPECT_FALSE(drm_precapture_check(true, std::nullopt));
  EXPECT_EQ(logs->count("pre-capture DRM check: panic in AX query, returning false"), 1u);
}

TEST(DrmDetection, ConcurrentDetectionLogsOnce) {
  Reset reset;
  auto logs = vistrel::testing::LogCapture::install();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([] { set_drm_paused(true); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(logs->count("DRM content detected \u2014 pausing screen capture"), 1u);
  set_drm_paused(false);
  set_drm_paused(false);
  EXPECT_EQ(logs->count("DRM content no longer focused \u2014 resuming screen capture"), 1u);
}
