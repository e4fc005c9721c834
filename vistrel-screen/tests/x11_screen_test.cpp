// The X11 backend against a real (virtual) X server: DISPLAY comes from the xvfb fixture.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "vistrel/sck_capture/png.hpp"
#include "vistrel/sck_capture/stream_manager.hpp"
#include "vistrel/screen/capture_screenshot_by_window.hpp"
#include "vistrel/screen/monitor.hpp"
#include "vistrel/screen/ocr.hpp"
#include "vistrel/testing/matchers.hpp"

#include "test_display.hpp"
#include "text_fixture.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace std::chrono_literals;

namespace {

constexpr int kAx = 20, kAy = 40, kAw = 700, kAh = 300;    // the fixture window
constexpr int kBx = 600, kBy = 250, kBw = 200, kBh = 100;  // a red window over A's corner

using vistrel::testing::TestDisplay;

class X11Screen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new TestDisplay();
    if (!display_->ok()) return;
    const std::string png = vistrel::testing::source_dir() + "/vistrel-screen/tests/fixtures/text_1280x720.png";
    auto f = sck_capture::read_png_rgba(png);
    ASSERT_TRUE(f) << f.error();
    fixture_ = new sck_capture::RgbaFrame(std::move(*f));
    a_ = display_->create(kAx, kAy, kAw, kAh, static_cast<std::uint32_t>(getpid()), "FixtureApp", "Fixture Window");
    b_ = display_->create(kBx, kBy, kBw, kBh, 4242, "CoverApp", "Cover");
  }
  static void TearDownTestSuite() {
    delete display_;
    delete fixture_;
  }
  void SetUp() override {
    if (!display_->ok()) GTEST_SKIP() << "no X display";
    sck_capture::set_platform(sck_capture::make_x11_platform());
    screen::invalidate_shareable_content_cache();
    screen::set_max_capture_width(0);
    // Our windows on top, freshly painted (other suites may share the server).
    display_->raise(a_);
    display_->raise(b_);
    display_->draw(a_, *fixture_, 0, 0, kAw, kAh);
    display_->fill(b_, 0xff0000, kBw, kBh);
  }
  void TearDown() override { sck_capture::set_platform(nullptr); }

  static screen::MonitorHandle first_monitor() {
    auto l = screen::list_monitors_detailed_blocking();
    EXPECT_TRUE(l) << (l ? "" : l.error().to_string());
    return l->front();
  }
  static const std::uint8_t* px(const sck_capture::RgbaFrame& f, int x, int y) {
    return f.data.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
  }

  static inline TestDisplay* display_ = nullptr;
  static inline sck_capture::RgbaFrame* fixture_ = nullptr;
  static inline xcb_window_t a_ = 0, b_ = 0;
};

}  // namespace

TEST_F(X11Screen, DisplaysMatchTheServerGeometry) {
  auto l = screen::list_monitors_detailed_blocking();
  ASSERT_TRUE(l) << l.error().to_string();
  ASSERT_FALSE(l->empty());
  std::uint32_t right = 0, bottom = 0;
  for (const auto& m : *l) {
    right = std::max<std::uint32_t>(right, static_cast<std::uint32_t>(m.x()) + m.width());
    bottom = std::max<std::uint32_t>(bottom, static_cast<std::uint32_t>(m.y()) + m.height());
  }
  EXPECT_EQ(right, display_->screen()->width_in_pixels);
  EXPECT_EQ(bottom, display_->screen()->height_in_pixels);
  EXPECT_TRUE(l->front().is_primary());
  EXPECT_TRUE(screen::use_capture_kit());
  EXPECT_EQ(l->front().stable_id(), fmt::format("Display {}_{}x{}_{},{}", l->front().id(), l->front().width(),
                                                l->front().height(), l->front().x(), l->front().y()));
}

TEST_F(X11Screen, ScreenshotHoldsTheFixtureAndBlacksOutExcludedWindows) {
  const auto m = first_monitor();
  auto shot = screen::capture_image(m);
  ASSERT_TRUE(shot) << shot.error().message;
  ASSERT_EQ(shot->width, m.width());
  // The fixture at the window's place, where the red window does not cover it.
  int mismatches = 0;
  for (int y = 0; y < kAh; y += 3) {
    for (int x = 0; x < kAw; x += 3) {
      if (kAx + x >= kBx && kAy + y >= kBy) continue;
      const auto* s = px(*shot, kAx + x, kAy + y);
      const auto* f = px(*fixture_, x, y);
      if (s[0] != f[0] || s[1] != f[1] || s[2] != f[2] || s[3] != 255) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  const auto* red = px(*shot, kBx + 10, kBy + 10);
  EXPECT_EQ(red[0], 255);
  EXPECT_EQ(red[1], 0);

  auto excluded = screen::capture_image_excluding(m, {a_});
  ASSERT_TRUE(excluded) << excluded.error().message;
  int non_black = 0;
  for (int y = 0; y < kAh; y += 5) {
    for (int x = 0; x < kAw; x += 5) {
      if (kAx + x >= kBx && kAy + y >= kBy) continue;
      const auto* s = px(*excluded, kAx + x, kAy + y);
      if (s[0] || s[1] || s[2]) ++non_black;
    }
  }
  EXPECT_EQ(non_black, 0);
  EXPECT_EQ(px(*excluded, kBx + 10, kBy + 10)[0], 255);  // the window above stays

  // Scaled to the requested size.
  screen::set_max_capture_width(m.width() / 2);
  auto half = screen::capture_image(m);
  ASSERT_THAT(half, IsOk());
  EXPECT_EQ(half->width, m.width() / 2);
}

TEST_F(X11Screen, ScreenshotTextIsRecognised) {
  auto shot = screen::capture_image(first_monitor());
  ASSERT_THAT(shot, IsOk());
  auto backend = screen::make_tesseract_backend();
  const auto r = screen::recognize_text_with(*backend, screen::image_view(*shot), {});
  auto words = screen::json_parse_ocr_word_list(r.words_json);
  ASSERT_THAT(words, IsOk());
  bool found = false;
  for (const auto& w : *words) {
    if (w.at("text") != "Quarterly") continue;
    found = true;
    EXPECT_NEAR(std::stod(w.at("left")), (kAx + 80.0) / shot->width, 0.01);
  }
  EXPECT_TRUE(found) << r.text;
}

TEST_F(X11Screen, WindowListFrontToBackWithTitleAndPid) {
  auto list = sck_capture::platform()->window_list();
  ASSERT_TRUE(list);
  int index_a = -1, index_b = -1;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto n = sck_capture::dict_i64((*list)[i], sck_capture::kCGWindowNumber);
    if (n == static_cast<std::int64_t>(a_)) index_a = static_cast<int>(i);
    if (n == static_cast<std::int64_t>(b_)) index_b = static_cast<int>(i);
  }
  ASSERT_GE(index_a, 0);
  ASSERT_GE(index_b, 0);
  EXPECT_LT(index_b, index_a);  // B is above A
  const auto& a = (*list)[static_cast<std::size_t>(index_a)];
  EXPECT_EQ(sck_capture::dict_string(a, sck_capture::kCGWindowName), "Fixture Window");
  EXPECT_EQ(sck_capture::dict_string(a, sck_capture::kCGWindowOwnerName), "FixtureApp");
  EXPECT_EQ(sck_capture::dict_i64(a, sck_capture::kCGWindowOwnerPID), getpid());
  const auto* bounds = sck_capture::dict_dict(a, sck_capture::kCGWindowBounds);
  ASSERT_NE(bounds, nullptr);
  EXPECT_EQ(sck_capture::dict_f64(*bounds, "X"), kAx);
  EXPECT_EQ(sck_capture::dict_f64(*bounds, "Width"), kAw);

  auto ids = screen::windows_to_exclude(screen::window_filter_new({"fixture window"}, {}, {}));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{a_}));
  const auto app = sck_capture::platform()->running_application(4242);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "CoverApp");
}

TEST_F(X11Screen, FocusAndPointer) {
  xcb_set_input_focus(display_->c(), XCB_INPUT_FOCUS_POINTER_ROOT, a_, XCB_CURRENT_TIME);
  display_->sync();
  const auto f = sck_capture::platform()->focused_window();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pid, getpid());
  EXPECT_EQ(f->title, "Fixture Window");

  xcb_warp_pointer(display_->c(), XCB_NONE, display_->screen()->root, 0, 0, 0, 0, 333, 222);
  display_->sync();
  const auto p = sck_capture::platform()->cursor_position();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 333);
  EXPECT_EQ(p->y, 222);
  EXPECT_TRUE(sck_capture::platform()->preflight_capture_access());
}

TEST_F(X11Screen, HdStreamHoldsEightFramesForAStalledReaderAndEndsAfterTheDrop) {
  const auto m = first_monitor();
  auto s = sck_capture::start_hd_stream({m.id(), m.width(), m.height()}, 60, {});
  ASSERT_TRUE(s) << s.error().message;
  sck_capture::FrameReceiver rx = s->frames();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rx.queued() < sck_capture::kHdFrameChannelCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);  // more frames arrive and are dropped
  EXPECT_EQ(rx.queued(), sck_capture::kHdFrameChannelCapacity);
  { auto gone = std::move(*s); }
  int frames = 0;
  while (auto f = rx.recv_for(2s)) {
    EXPECT_EQ(f->width, m.width());
    ++frames;
  }
  EXPECT_EQ(frames, 8);
  EXPECT_TRUE(rx.ended());
}

TEST_F(X11Screen, SpaceChangesAreAnnounced) {
  std::atomic<int> spaces{0};
  auto sub = sck_capture::platform()->on_workspace_event([&](const sck_capture::WorkspaceEvent& e) {
    if (e.kind == sck_capture::WorkspaceEvent::Kind::ActiveSpaceChanged) ++spaces;
  });
  const xcb_atom_t desktop = display_->atom("_NET_CURRENT_DESKTOP");
  // The notification thread selects its events on its own connection: repeat until it hears one.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (std::uint32_t n = 0; spaces.load() == 0 && std::chrono::steady_clock::now() < deadline; ++n) {
    xcb_change_property(display_->c(), XCB_PROP_MODE_REPLACE, display_->screen()->root, desktop, XCB_ATOM_CARDINAL, 32,
                        1, &n);
    display_->sync();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(spaces.load(), 0);
  sub.reset();
  xcb_delete_property(display_->c(), display_->screen()->root, desktop);
  display_->sync();
}

TEST(X11NoServer, ErrorNamesTheDisplay) {
  sck_capture::set_platform(sck_capture::make_x11_platform(":987"));
  screen::invalidate_shareable_content_cache();
  auto d = sck_capture::list_displays();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Capture failed: Failed to get shareable content: cannot open X display \":987\"");
  auto l = screen::list_monitors_detailed_blocking();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, screen::MonitorListError::Kind::Other);
  EXPECT_FALSE(sck_capture::platform()->preflight_capture_access());
  sck_capture::set_platform(nullptr);
}
