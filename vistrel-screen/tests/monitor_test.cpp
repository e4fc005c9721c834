#include "vistrel/screen/monitor.hpp"

#include <gtest/gtest.h>

#include "vistrel/sck_capture/scripted.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::screen;
using nlohmann::json;

namespace {

class Monitors : public ::testing::Test {
 protected:
  std::shared_ptr<sck_capture::ScriptedPlatform> use(json script) {
    auto p = std::make_shared<sck_capture::ScriptedPlatform>(std::move(script), ".");
    sck_capture::set_platform(p);
    detail::reset_backend_choice();
    invalidate_shareable_content_cache();
    set_max_capture_width(0);
    logs_ = vistrel::testing::LogCapture::install();
    return p;
  }
  void TearDown() override {
    sck_capture::set_platform(nullptr);
    detail::reset_backend_choice();
    set_max_capture_width(0);
    log::install(nullptr);
  }
  static json display(std::uint32_t id, double x, double y, std::uint32_t w, std::uint32_t h) {
    return {{"id", id}, {"frame", {x, y, w, h}}, {"width", w}, {"height", h}};
  }
  std::shared_ptr<vistrel::testing::LogCapture> logs_;
};

}  // namespace

TEST_F(Monitors, VersionSelectsTheBackend) {
  struct Case {
    json version;
    std::pair<std::uint32_t, std::uint32_t> parsed;
    bool capture_kit;
  };
  const std::vector<Case> cases = {
      {"12.3\n", {12, 3}, true}, {"12.2.1", {12, 2}, false}, {"11.7", {11, 7}, false},
      {"13", {13, 0}, true},     {"14.0", {14, 0}, true},    {"", {0, 0}, false},
      {nullptr, {0, 0}, false},  {"+15.x", {15, 0}, true},   {"abc", {0, 0}, false},
  };
  for (const auto& c : cases) {
    use({{"product_version", c.version}});
    EXPECT_EQ(macos_version(), c.parsed) << c.version.dump();
    EXPECT_EQ(use_capture_kit(), c.capture_kit) << c.version.dump();
  }
  EXPECT_GE(logs_->count("Detected macOS version: 0.0"), 1u);
}

TEST_F(Monitors, LidClosedDropsTheBuiltInDisplayFromTheListOnly) {
  use({{"product_version", "14.1"},
       {"content", {{"displays", {display(1, 0, 0, 1512, 982), display(2, 1512, 0, 2560, 1440)}}}},
       {"display_state", {{"1", {{"builtin", true}, {"active", false}}}, {"2", {{"main", true}}}}}});
  auto l = list_monitors_detailed_blocking();
  ASSERT_TRUE(l) << l.error().to_string();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(l->front().id(), 2u);
  EXPECT_EQ(monitor_descriptions(), (std::vector<std::string>{"Display 2 (2560x1440)"}));
  auto found = get_monitor_by_id_blocking(1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->width(), 1512u);
  EXPECT_EQ(get_monitor_by_id_blocking(9), std::nullopt);
  EXPECT_EQ(logs_->count("Found 2 monitors with IDs: [1, 2]"), 2u);

  // Asleep counts as off too; a built-in display that is awake stays.
  use({{"product_version", "14.1"},
       {"content", {{"displays", {display(1, 0, 0, 1512, 982)}}}},
       {"display_state", {{"1", {{"builtin", true}, {"asleep", true}}}}}});
  auto empty = list_monitors_detailed_blocking();
  ASSERT_TRUE(empty);  // an empty list is a success
  EXPECT_TRUE(empty->empty());
}

TEST_F(Monitors, ListErrorsAreClassified) {
  struct Case {
    json script;
    MonitorListError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"product_version", "14.0"}, {"fetches", {{{"error", "Screen recording is off"}}}}},
       MonitorListError::Kind::PermissionDenied,
       std::string(sck_capture::kPermissionText)},
      {{{"product_version", "14.0"}, {"fetches", {{{"error", "-3801"}}}}},
       MonitorListError::Kind::PermissionDenied,
       std::string(sck_capture::kPermissionText)},
      {{{"product_version", "14.0"}, {"content", {{"displays", json::array()}}}},
       MonitorListError::Kind::NoMonitors,
       "No monitors found"},
      {{{"product_version", "14.0"}, {"fetches", {{{"error", "cannot open X display \":99\""}}}}},
       MonitorListError::Kind::Other,
       "Capture failed: Failed to get shareable content: cannot open X display \":99\""},
      {{{"product_version", "11.0"}, {"active_displays", {{"error", "No monitors attached"}}}},
       MonitorListError::Kind::Other,
       "No monitors attached"},
      {{{"product_version", "11.0"}, {"active_displays", json::array()}},
       MonitorListError::Kind::NoMonitors,
       "No monitors found"},
  };
  for (const auto& c : cases) {
    use(c.script);
    auto l = list_monitors_detailed_blocking();
    ASSERT_FALSE(l) << c.script.dump();
    EXPECT_EQ(l.error().kind, c.kind) << c.script.dump();
    EXPECT_EQ(l.error().to_string(), c.text) << c.script.dump();
    EXPECT_TRUE(list_monitors_blocking().empty());
  }
}

TEST_F(Monitors, CrashedListIsOtherAndKeepsDescriptions) {
  use({{"product_version", "14.0"}, {"content", {{"displays", {display(3, 0, 0, 800, 600)}}}}});
  ASSERT_TRUE(list_monitors_detailed_blocking());
  // A fault inside the list task (here: the display services of the fallback path).
  use({{"product_version", "11.0"}, {"active_displays", {1}}, {"display_state", {{"1", {{"pixels_wide", "oops"}}}}}});
  auto l = list_monitors_detailed_blocking();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().to_string(), "Task panicked");
  EXPECT_EQ(monitor_descriptions(), (std::vector<std::string>{"Display 3 (800x600)"}));
}

TEST_F(Monitors, CaptureSizeUnderTheWidthLimit) {
  struct Case {
    std::uint32_t w, h, limit, ew, eh;
  };
  const std::vector<Case> cases = {
      {3840, 2160, 1920, 1920, 1080}, {2000, 1, 1920, 1920, 1}, {3840, 2160, 0, 3840, 2160},
      {3840, 2160, 5120, 3840, 2160}, {3840, 1, 1920, 1920, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limited_capture_size(c.w, c.h, c.limit), std::make_pair(c.ew, c.eh))
        << c.w << "x" << c.h << "@" << c.limit;
  }
  auto p = use({{"product_version", "14.0"},
                {"content", {{"displays", {display(4, 0, 0, 3840, 2160)}}}},
                {"screenshots", {{{"fill", {1, 1, 1, 255}}}}}});
  set_max_capture_width(1920);
  auto m = get_monitor_by_id_blocking(4);
  ASSERT_TRUE(m);
  auto img = capture_image(*m);
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(p->last_config().width, 1920u);
  EXPECT_EQ(p->last_config().height, 1080u);
}

TEST_F(Monitors, HandleWithoutRecordReEnumerates) {
  auto p = use({{"product_version", "14.0"},
                {"content", {{"displays", {display(4, 0, 0, 640, 480)}}, {"windows", {77}}}},
                {"screenshots", {{{"fill", {1, 1, 1, 255}}}}}});
  const auto h = MonitorHandle::without_record(4, {"Display 4", 640, 480, 0, 0, true}, true);
  auto img = capture_image(h);
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->width, 640u);
  EXPECT_EQ(logs_->count("cache miss for monitor 4, re-enumerating"), 1u);

  auto excl = capture_image_excluding(h, {77});
  ASSERT_THAT(excl, IsOk());
  EXPECT_EQ(p->last_excluded(), (std::vector<std::uint32_t>{77}));
  EXPECT_EQ(logs_->count("cache miss"), 1u);  // no message on the excluding path

  const auto gone = MonitorHandle::without_record(5, {"Display 5", 640, 480, 0, 0, false}, true);
  auto missing = capture_image(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Monitor not found");

  use({{"product_version", "14.0"}, {"content", {{"displays", {display(6, 0, 0, 0, 480)}}}}});
  auto zero = get_monitor_by_id_blocking(6);
  ASSERT_TRUE(zero);
  auto bad = capture_image(*zero);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid monitor dimensions");
}

TEST_F(Monitors, FallbackPath) {
  auto p = use({{"product_version", "11.6"},
                {"active_displays", {8}},
                {"display_state", {{"8", {{"bounds", {0, 0, 4, 2}}, {"main", true}, {"model", 41234}}}}},
                {"fallback_image", {{"fill", {10, 20, 30, 255}}}}});
  auto l = list_monitors_detailed_blocking();
  ASSERT_TRUE(l) << l.error().to_string();
  ASSERT_EQ(l->size(), 1u);
  const auto& m = l->front();
  EXPECT_EQ(m.name(), "Display #41234");
  EXPECT_FALSE(m.built_by_capture_kit());
  EXPECT_TRUE(m.is_primary());
  auto img = capture_image(m);
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->width, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(img->data.begin(), img->data.begin() + 4),
            (std::vector<std::uint8_t>{10, 20, 30, 255}));

  const int before = p->fallback_image_count();
  auto refused = capture_image_excluding(m, {1});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not supported"), std::string::npos);
  EXPECT_EQ(p->fallback_image_count(), before);  // the screen was not touched
}

TEST(StableId, Table) {
  struct Case {
    std::string name;
    std::uint32_t w, h;
    std::int32_t x, y;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Display 2", 1920, 1080, 0, 0, "Display 2_1920x1080_0,0"},
      {"Display 3", 1440, 900, -1440, 0, "Display 3_1440x900_-1440,0"},
      {"", 800, 600, 10, -20, "Display_800x600_10,-20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MonitorHandle::without_record(1, {c.name, c.w, c.h, c.x, c.y, false}, true).stable_id(), c.expected);
  }
  // Same name, size and place: same id; the numeric id tells them apart.
  const auto a = MonitorHandle::without_record(1, {"Display", 10, 10, 0, 0, false}, true);
  const auto b = MonitorHandle::without_record(2, {"Display", 10, 10, 0, 0, false}, true);
  EXPECT_EQ(a.stable_id(), b.stable_id());
  EXPECT_NE(a.id(), b.id());
}
