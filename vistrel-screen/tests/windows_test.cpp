#include <gtest/gtest.h>

#include "vistrel/sck_capture/scripted.hpp"
#include "vistrel/screen/capture_screenshot_by_window.hpp"
#include "vistrel/testing/log_capture.hpp"

using namespace vistrel;
using namespace vistrel::screen;
using nlohmann::json;

namespace {

json win(std::int64_t number, std::string owner, std::string title, std::int64_t pid = 100, double w = 800,
         double h = 600, std::int64_t layer = 0) {
  return {{"kCGWindowNumber", number}, {"kCGWindowOwnerName", owner},
          {"kCGWindowName", title},    {"kCGWindowOwnerPID", pid},
          {"kCGWindowLayer", layer},   {"kCGWindowBounds", {{"X", 0}, {"Y", 0}, {"Width", w}, {"Height", h}}}};
}

class Windows : public ::testing::Test {
 protected:
  std::shared_ptr<sck_capture::ScriptedPlatform> use(json script) {
    auto p = std::make_shared<sck_capture::ScriptedPlatform>(std::move(script), ".");
    sck_capture::set_platform(p);
    return p;
  }
  void TearDown() override {
    sck_capture::set_platform(nullptr);
    log::install(nullptr);
  }
};

}  // namespace

TEST(SkipSets, AreTranscribedExactly) {
  EXPECT_EQ(skipped_window_titles().size(), 26u);
  EXPECT_EQ(skipped_window_owners().size(), 14u);
  for (const char* t : {"Item-0", "Notification Center", "System Settings", "tracking", "Menubar", "Cursor"}) {
    EXPECT_TRUE(str_set_contains(skipped_window_titles(), t)) << t;
  }
  for (const char* o : {"Window Server", "loginwindow", "Grammarly Desktop", "vistrel - Development", "vistrel beta"}) {
    EXPECT_TRUE(str_set_contains(skipped_window_owners(), o)) << o;
  }
  EXPECT_FALSE(str_set_contains(skipped_window_titles(), "dock"));  // exact bytes
  EXPECT_FALSE(str_set_contains(skipped_window_titles(), "Docker"));
}

TEST(ScanWindowReading, DefaultsForMissingOrWrongTypedKeys) {
  struct Case {
    json entry;
    std::optional<ScanWindow> expected;
  };
  const std::vector<Case> cases = {
      {{{"kCGWindowOwnerPID", 7}, {"kCGWindowBounds", {{"X", -10.7}, {"Y", 5.2}, {"Width", -3}, {"Height", 250.9}}}},
       ScanWindow{7, 0, -10, 5, 0, 250, "", ""}},
      {{{"kCGWindowOwnerPID", 7},
        {"kCGWindowLayer", "25"},
        {"kCGWindowOwnerName", 3},
        {"kCGWindowName", "T"},
        {"kCGWindowBounds", {{"X", "a"}, {"Width", 120}}}},
       ScanWindow{7, 0, 0, 0, 120, 0, "", "T"}},
      {{{"kCGWindowBounds", {{"X", 0}}}}, std::nullopt},                             // no pid
      {{{"kCGWindowOwnerPID", 7}}, std::nullopt},                                    // no bounds
      {{{"kCGWindowOwnerPID", 7}, {"kCGWindowBounds", "0,0,10,10"}}, std::nullopt},  // bounds of another type
  };
  for (const auto& c : cases) {
    const auto got = read_scan_window(sck_capture::window_dict_from_json(c.entry));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.entry.dump();
    if (!got) continue;
    EXPECT_EQ(got->owner_pid, c.expected->owner_pid);
    EXPECT_EQ(got->layer, c.expected->layer);
    EXPECT_EQ(got->x, c.expected->x);
    EXPECT_EQ(got->y, c.expected->y);
    EXPECT_EQ(got->width, c.expected->width);
    EXPECT_EQ(got->height, c.expected->height);
    EXPECT_EQ(got->owner_name, c.expected->owner_name);
    EXPECT_EQ(got->title, c.expected->title);
  }
}

TEST_F(Windows, FrontmostScan) {
  struct Case {
    json windows;
    std::optional<std::int32_t> pid;
  };
  const json apps = {{{"pid", 1}, {"name", "Finder"}},
                     {{"pid", 2}, {"name", "Docker Desktop"}},
                     {{"pid", 3}, {"name", "Focused"}},
                     {{"pid", 4}, {"name", "Active"}, {"active", true}}};
  const std::vector<Case> cases = {
      {{win(1, "Finder", "Dock", 1), win(2, "Docker", "Docker", 2)}, 2},       // exactly "Dock" is passed over
      {{win(1, "Finder", "", 1, 99, 400), win(2, "Docker", "", 2)}, 2},        // 99 wide
      {{win(1, "Finder", "x", 1, 800, 600, 25), win(2, "Docker", "", 2)}, 2},  // layer 25
      {{win(1, "Dock", "x", 1), win(2, "MyVistrelHelper", "", 2), win(3, "Docker", "", 2)}, 2},
      {{win(1, "Finder", "", 1)}, 1},  // empty title is fine
  };
  for (const auto& c : cases) {
    use({{"windows", c.windows}, {"applications", apps}});
    EXPECT_EQ(frontmost_window_scan().pid, c.pid) << c.windows.dump();
  }
  // Only menu-bar extras: the focused application, else the active one.
  use({{"windows", {win(1, "ControlCenter", "WiFi", 1, 30, 24, 25)}},
       {"focused", {{"pid", 3}}},
       {"applications", apps}});
  auto f = frontmost_window_scan();
  EXPECT_EQ(f.pid, 3);
  EXPECT_EQ(f.name, "Focused");
  use({{"windows", json::array()}, {"applications", apps}});
  EXPECT_EQ(frontmost_window_scan().pid, 4);
  use({{"windows", nullptr}});  // the list cannot be copied
  EXPECT_EQ(frontmost_window_scan().pid, std::nullopt);
}

TEST(UrlRule, Keys) {
  EXPECT_EQ(url_key("chase.com"), "chase");
  EXPECT_EQ(url_key("bank.com.org"), "bank.com");
  EXPECT_EQ(url_key("mybank.bank"), "mybank");
  EXPECT_EQ(url_key("a.com.com.net"), "a.com.com");  // suffixes are removed in their order, each once through
  EXPECT_EQ(url_key(".com"), "");
}

TEST(UrlRule, Titles) {
  const std::vector<std::string> keys = {"chase.com"};
  struct Case {
    const char* title;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"chase online - checking", true},
      {"my chase account", true},
      {"chasebank", true},
      {"cha se", true},
      {"online banking", false},
      {"purchase", true},  // compact contains
      {"chase", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(title_hits_ignored_url(keys, c.title), c.hit) << c.title;
  EXPECT_TRUE(title_hits_ignored_url({".com"}, "anything"));
  EXPECT_TRUE(title_hits_ignored_url({".com"}, ""));
}

TEST_F(Windows, WindowsToExclude) {
  const json list = {
      win(10, "Google Chrome", "GitHub - pull 5"),
      win(11, "Google Chrome", "Inbox"),
      win(12, "Slack", "#general"),
      win(13, "loginwindow", ""),
      win(14, "", "ownerless"),
      win(15, "Safari", "Chase Online - Checking"),
      {{"kCGWindowNumber", -4}, {"kCGWindowOwnerName", "Bad"}},
      win(16, "Terminal", "cha se"),
  };
  struct Case {
    std::vector<std::string> ignored, included, urls;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {{}, {"chrome::github"}, {}, {11, 13}},       {{}, {"slack"}, {}, {10, 11, 13, 15, 16}},
      {{}, {}, {"Chase.com"}, {13, 15, 16}},        {{"inbox"}, {}, {}, {11, 13}},
      {{}, {}, {".com"}, {10, 11, 12, 13, 15, 16}},  // every window with an owner name
  };
  for (const auto& c : cases) {
    use({{"windows", list}});
    EXPECT_EQ(windows_to_exclude(window_filter_new(c.ignored, c.included, c.urls)), c.expected);
  }
  auto p = use({{"windows", list}});
  EXPECT_TRUE(windows_to_exclude(window_filter_new({}, {}, {})).empty());
  EXPECT_EQ(p->window_list_count(), 0);  // not read at all
}

TEST_F(Windows, EmptyUrlKeyWarnsOnceWhenBuilt) {
  auto logs = vistrel::testing::LogCapture::install();
  const auto f = window_filter_new({}, {}, {".com", "chase.com"});
  EXPECT_EQ(f.ignored_url_keys, (std::vector<std::string>{".com", "chase.com"}));
  EXPECT_EQ(logs->count("ignored URL '.com' matches every window"), 1u);
  EXPECT_EQ(logs->count("matches every window"), 1u);
}
