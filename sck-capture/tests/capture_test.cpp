#include "vistrel/sck_capture/capture.hpp"

#include <gtest/gtest.h>

#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/sck_capture/scripted.hpp"
#include "vistrel/sck_capture/stream_manager.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

using namespace vistrel::sck_capture;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class ScriptedCapture : public ::testing::Test {
 protected:
  void use(json script) {
    scripted_ = std::make_shared<ScriptedPlatform>(std::move(script), ".");
    set_platform(scripted_);
    invalidate_shareable_content_cache();
    logs_ = vistrel::testing::LogCapture::install();
    set_capture_clock({[this] { return clock_.now(); },
                       [this](std::chrono::milliseconds d) {
                         sleeps_.push_back(static_cast<int>(d.count()));
                         clock_.advance(d);
                       }});
  }
  void TearDown() override {
    set_capture_clock({});
    set_platform(nullptr);
    vistrel::log::install(nullptr);
  }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& m : logs_->messages("sck_capture::timing")) {
      if (m.rfind("content refresh reason=", 0) == 0) out.push_back(m.substr(23));
    }
    return out;
  }
  static json one_display() {
    return {{"displays", {{{"id", 1}, {"frame", {0, 0, 64, 32}}, {"width", 64}, {"height", 32}}}},
            {"windows", {10, 11}}};
  }

  std::shared_ptr<ScriptedPlatform> scripted_;
  std::shared_ptr<vistrel::testing::LogCapture> logs_;
  vistrel::runtime::VirtualClock clock_;
  std::vector<int> sleeps_;
};

}  // namespace

TEST_F(ScriptedCapture, RefreshReasonSequence) {
  use({{"content", one_display()}, {"screenshots", {{{"fill", {1, 2, 3, 255}}}}}});
  ASSERT_TRUE(capture_display_image(1, 8, 4, {}));
  clock_.advance(59s);
  ASSERT_TRUE(capture_display_image(1, 8, 4, {10}));  // cached, window 10 listed
  EXPECT_EQ(scripted_->fetch_count(), 1);
  clock_.advance(1s);
  ASSERT_TRUE(capture_display_image(1, 8, 4, {}));
  ASSERT_TRUE(capture_display_image(1, 8, 4, {11, 99}));
  EXPECT_EQ(scripted_->last_excluded(), (std::vector<std::uint32_t>{11}));  // 99 is simply not excluded
  auto missing = capture_display_image(2, 8, 4, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Monitor with id 2 not found");
  EXPECT_EQ(reasons(), (std::vector<std::string>{"Empty", "Expired", "ExcludedWindowMissing", "DisplayMissing"}));
  EXPECT_EQ(scripted_->fetch_count(), 4);

  // The frame comes back at the buffer's size, RGBA.
  auto f = capture_display_image(1, 8, 4, {});
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(f->width, 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(f->data.begin(), f->data.begin() + 4), (std::vector<std::uint8_t>{1, 2, 3, 255}));

  // After an invalidation the next capture refreshes with reason Empty.
  invalidate_shareable_content_cache();
  ASSERT_TRUE(capture_display_image(1, 8, 4, {}));
  EXPECT_EQ(reasons().back(), "Empty");
}

TEST_F(ScriptedCapture, FailureOnCachedContentRetriesOnceWithFreshContent) {
  use({{"content", one_display()},
       {"screenshots", {{{"fill", {0, 0, 0, 255}}}, {{"error", "stream failed"}}, {{"fill", {9, 9, 9, 255}}}}}});
  ASSERT_TRUE(capture_display_image(1, 4, 4, {}));
  auto second = capture_display_image(1, 4, 4, {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->data[0], 9);
  EXPECT_EQ(scripted_->screenshot_count(), 3);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"Empty", "LastCaptureFailed"}));
  EXPECT_EQ(logs_->count("one-shot: capture with a cached display/window list failed for monitor 1; "
                         "retrying with a fresh one"),
            1u);
}

TEST_F(ScriptedCapture, FailureOnFreshContentIsFinal) {
  use({{"content", one_display()},
       {"screenshots", {{{"error", "nope"}, {"code", 7}, {"domain", "SCStreamErrorDomain"}}}}});
  auto r = capture_display_image(1, 4, 4, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Capture failed: Screenshot capture failed: Error Domain=SCStreamErrorDomain Code=7 \"nope\"");
  EXPECT_EQ(scripted_->screenshot_count(), 1);
  EXPECT_EQ(logs_->count("path=oneshot ok=false"), 1u);
  // The failure is remembered: the next capture refreshes.
  (void)capture_display_image(1, 4, 4, {});
  EXPECT_EQ(reasons(), (std::vector<std::string>{"Empty", "LastCaptureFailed"}));
}

TEST_F(ScriptedCapture, SampleAndBufferErrorsArePrefixed) {
  struct Case {
    json shot;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"no_image_buffer", true}}, "Capture failed: Failed to get image buffer from sample"},
      {{{"buffer", {{"width", 100}, {"height", 2}, {"bytes_per_row", 396}}}},
       "Capture failed: bytes_per_row (396) is less than width * 4 (400), buffer may be corrupt"},
      {{{"buffer", {{"width", 0}, {"height", 5}}}}, "Capture failed: Invalid image buffer dimensions: 0x5"},
      {{{"buffer", {{"width", 4}, {"height", 4}, {"fault", true}}}},
       "Capture failed: Panic in image_buf_to_rgba: pixel buffer may be corrupt or deallocated"},
      {{{"throw", "index out of range"}}, "Capture failed: Thread panicked: index out of range"},
  };
  for (const auto& c : cases) {
    use({{"content", one_display()}, {"screenshots", {c.shot}}});
    auto r = capture_display_image(1, 4, 4, {});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(ScriptedCapture, PermissionErrorMapsOnlyOnTheListPath) {
  const json refused = {{"error", "The user declined TCCs for application, window, display capture"},
                        {"domain", "com.apple.ScreenCaptureKit.SCStreamErrorDomain"},
                        {"code", -3801}};
  use({{"fetches", {refused}}});
  auto l = list_displays();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, CaptureKitError::Kind::PermissionDenied);
  EXPECT_EQ(l.error().message, kPermissionText);

  auto s = capture_display_image(1, 4, 4, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().message,
      "Capture failed: Failed to get shareable content: Error Domain=com.apple.ScreenCaptureKit.SCStreamErrorDomain "
      "Code=-3801 \"The user declined TCCs for application, window, display capture\"");
}

TEST_F(ScriptedCapture, RetryAfterWake) {
  const json empty = {{"displays", json::array()}};
  // Recovers on the second retry.
  use({{"online_display_count", 2}, {"fetches", {empty, empty, one_display()}}});
  auto l = list_displays();
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(sleeps_, (std::vector<int>{200, 500}));
  EXPECT_EQ(logs_->count("SCK returned 0 displays but CG sees 2 — retrying after wake"), 1u);
  EXPECT_EQ(logs_->count("SCK recovered after 500ms delay"), 1u);

  // Never recovers: five sleeps, then a seventh fetch whose answer stands.
  sleeps_.clear();
  use({{"online_display_count", 1}, {"fetches", {empty, empty, empty, empty, empty, empty, one_display()}}});
  auto c = fetch_shareable_content_with_retry();
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ((*c)->displays.size(), 1u);
  EXPECT_EQ(scripted_->fetch_count(), 7);
  EXPECT_EQ(sleeps_, (std::vector<int>{200, 500, 1000, 2000, 3000}));
  EXPECT_EQ(logs_->count("SCK still empty after retries, returning empty content"), 1u);

  // The display services see none either: the empty content comes back at once.
  sleeps_.clear();
  use({{"online_display_count", 0}, {"fetches", {empty, one_display()}}});
  auto none = list_displays();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No monitors found");
  EXPECT_EQ(scripted_->fetch_count(), 1);
  EXPECT_TRUE(sleeps_.empty());

  // A failure during the retries is returned at once.
  use({{"online_display_count", 1}, {"fetches", {empty, {{"error", "boom"}}}}});
  auto failed = fetch_shareable_content_with_retry();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Capture failed: Failed to get shareable content: boom");
  EXPECT_EQ(scripted_->fetch_count(), 2);
}

TEST_F(ScriptedCapture, ListDisplays) {
  use({{"content",
        {{"displays",
          {{{"id", 5}, {"frame", {-1440.7, 10.2, 1440, 900}}, {"width", 1440}, {"height", 900}},
           {{"id", 6}, {"frame", {0, 0, 1920, 1080}}, {"width", 1920}, {"height", 1080}},
           {{"id", 7}, {"frame", {1920, 0, 0, 0}}, {"width", 0}, {"height", 0}}}}}},
       {"display_state",
        {{"6", {{"pixels_wide", 3840}, {"pixels_high", 2160}, {"bounds", {0, 0, 1920.9, 1080.2}}}},
         {"5", {{"pixels_wide", 720}, {"pixels_high", 450}}}}}});
  auto l = list_displays();
  ASSERT_TRUE(l) << l.error().message;
  ASSERT_EQ(l->size(), 3u);
  const auto& a = (*l)[0];
  EXPECT_EQ(a.name, "Display 5");
  EXPECT_EQ(a.x, -1440);
  EXPECT_EQ(a.y, 10);
  EXPECT_FALSE(a.is_primary);
  EXPECT_EQ(a.scale_factor, 1.0);  // 0.5 is raised to 1
  const auto& b = (*l)[1];
  EXPECT_TRUE(b.is_primary);  // the one at the origin, though listed second
  EXPECT_EQ(b.scale_factor, 2.0);
  EXPECT_EQ(b.bounds_width, 1920u);
  EXPECT_EQ(b.bounds_height, 1080u);
  EXPECT_EQ((*l)[2].scale_factor, 1.0);  // width 0

  use({{"content",
        {{"displays",
          {{{"id", 1}, {"frame", {10, 0, 100, 100}}, {"width", 100}, {"height", 100}},
           {{"id", 2}, {"frame", {0, 5, 100, 100}}, {"width", 100}, {"height", 100}}}}}}});
  auto m = list_displays();
  ASSERT_THAT(m, IsOk());
  EXPECT_TRUE((*m)[0].is_primary);
  EXPECT_FALSE((*m)[1].is_primary);
}

TEST_F(ScriptedCapture, BackendFaultBecomesThreadPanicked) {
  use({{"fetches", {{{"throw", "bad access"}}}}});
  auto l = list_displays();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "Capture failed: Thread panicked: bad access");
}

TEST(ReadWindowEntry, Table) {
  struct Case {
    json entry;
    std::optional<WindowEntry> expected;
  };
  const std::vector<Case> cases = {
      {{{"kCGWindowNumber", 42}, {"kCGWindowOwnerName", "Safari"}, {"kCGWindowName", "Start"}},
       WindowEntry{42, "Safari", "Start"}},
      {{{"kCGWindowNumber", 42}, {"kCGWindowOwnerName", "Safari"}}, WindowEntry{42, "Safari", ""}},
      {{{"kCGWindowNumber", 0}, {"kCGWindowOwnerName", 5}, {"kCGWindowName", true}}, WindowEntry{0, "", ""}},
      {{{"kCGWindowNumber", 4294967295LL}}, WindowEntry{4294967295u, "", ""}},
      {{{"kCGWindowNumber", 7.0}}, WindowEntry{7, "", ""}},
      {{{"kCGWindowNumber", -1}}, std::nullopt},
      {{{"kCGWindowNumber", 4294967296LL}}, std::nullopt},
      {{{"kCGWindowOwnerName", "Safari"}}, std::nullopt},
      {{{"kCGWindowNumber", "42"}}, std::nullopt},
      {{{"kCGWindowNumber", 7.5}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_window_entry(window_dict_from_json(c.entry));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.entry.dump();
    if (got) {
      EXPECT_EQ(got->window_id, c.expected->window_id) << c.entry.dump();
      EXPECT_EQ(got->owner_name, c.expected->owner_name) << c.entry.dump();
      EXPECT_EQ(got->window_name, c.expected->window_name) << c.entry.dump();
    }
  }
}

TEST(HdStreamGeometry, Table) {
  struct Case {
    std::uint32_t w, h, max, fps;
    HdStreamGeometry expected;
  };
  const std::vector<Case> cases = {
      {3024, 1964, 1920, 30, {1920, 1247, 30}},  {1920, 1080, 0, 30, {1920, 1080, 30}},
      {1280, 720, 1920, 30, {1280, 720, 30}},    {1920, 1080, 1920, 0, {1920, 1080, 1}},
      {1920, 1080, 1920, 120, {1920, 1080, 60}}, {0, 0, 1920, 5, {1, 1, 5}},
      {4000, 1, 1920, 5, {1920, 1, 5}},
  };
  for (const auto& c : cases) {
    const auto g = hd_stream_geometry(c.w, c.h, c.max, c.fps);
    EXPECT_EQ(g.width, c.expected.width) << c.w << "x" << c.h;
    EXPECT_EQ(g.height, c.expected.height) << c.w << "x" << c.h;
    EXPECT_EQ(g.fps, c.expected.fps) << c.fps;
  }
}

TEST_F(ScriptedCapture, HdStreamHoldsEightFramesForAStalledReaderAndEndsAfterTheDrop) {
  use({{"content", one_display()}, {"stream", {{"frames", 20}, {"shot", {{"fill", {5, 6, 7, 255}}}}}}});
  set_max_capture_width(0);
  auto s = start_hd_stream({1, 64, 32}, 120, {10, 98, 99});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->fps(), 60u);
  EXPECT_EQ(scripted_->last_excluded(), (std::vector<std::uint32_t>{10}));
  EXPECT_TRUE(scripted_->last_config().scales_to_fit);
  EXPECT_EQ(logs_->count("exclusion filter: 1 window(s) for display 1"), 1u);
  EXPECT_EQ(logs_->count("HD SCK stream started for display 1 (64x32, 60fps, 3 excluded)"), 1u);

  FrameReceiver rx = s->frames();
  for (int i = 0; i < 200 && rx.queued() < kHdFrameChannelCapacity; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rx.queued(), kHdFrameChannelCapacity);
  EXPECT_FALSE(rx.ended());

  { auto gone = std::move(*s); }  // drop the stream
  EXPECT_EQ(logs_->count("stopping HD SCK stream"), 1u);
  int got = 0;
  while (auto f = rx.recv()) {
    EXPECT_EQ(f->width, 64u);
    EXPECT_EQ(f->data[0], 5);
    ++got;
  }
  EXPECT_EQ(got, 8);
  EXPECT_TRUE(rx.ended());
}

TEST_F(ScriptedCapture, HdStreamStartErrors) {
  use({{"content", one_display()}});
  auto missing = start_hd_stream({3, 64, 32}, 30, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Monitor with id 3 not found");

  use({{"content", one_display()}, {"stream", {{"error", "no stream"}}}});
  auto failed = start_hd_stream({1, 64, 32}, 30, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Capture failed: stream start error: no stream");

  use({{"content", one_display()}, {"stream", {{"throw", "exploded"}}}});
  auto thrown = start_hd_stream({1, 64, 32}, 30, {});
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message,
            "Capture failed: failed to start stream: Capture failed: Thread panicked: exploded");
}
