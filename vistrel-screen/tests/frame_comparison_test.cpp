#include "vistrel/screen/frame_comparison.hpp"

#include <gtest/gtest.h>

#include "vistrel/testing/log_capture.hpp"

using namespace vistrel::screen;

namespace {
RgbaFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  RgbaFrame f;
  f.width = w;
  f.height = h;
  f.data.assign(static_cast<std::size_t>(w) * h * 4, v);
  for (std::size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 255;
  return f;
}
// Left half black, right half white (or mirrored): the same histogram, other pixels.
RgbaFrame halves(std::uint32_t w, std::uint32_t h, bool mirrored) {
  RgbaFrame f = solid(w, h, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool white = (x < w / 2) != mirrored;
      auto* p = f.data.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = p[1] = p[2] = white ? 255 : 0;
    }
  }
  return f;
}
}  // namespace

TEST(FrameComparison, FirstThenHashHit) {
  auto logs = vistrel::testing::LogCapture::install();
  FrameComparer c;
  const auto img = halves(64, 32, false);
  EXPECT_EQ(c.compare_frames(img), 1.0);
  EXPECT_TRUE(logs->lines().empty());
  EXPECT_EQ(c.compare_frames(img), 0.0);
  EXPECT_EQ(c.hash_hits(), 1u);
  EXPECT_EQ(c.comparisons(), 2u);
  EXPECT_EQ(logs->count("Hash match - skipping comparison (hits: 1/2)"), 1u);
  vistrel::log::install(nullptr);
}

TEST(FrameComparison, Cases) {
  struct Case {
    const char* name;
    RgbaFrame first, second;
    double expected;
  };
  const std::vector<Case> cases = {
      {"same histogram, other pixels", halves(64, 32, false), halves(64, 32, true), 0.0},
      {"black after white", solid(64, 32, 255), solid(64, 32, 0), 1.0},
      {"other size, same content", solid(64, 32, 128), solid(128, 64, 128), 0.0},
  };
  for (const auto& c : cases) {
    FrameComparer cmp;
    cmp.compare_frames(c.first);
    EXPECT_NEAR(cmp.compare_frames(c.second), c.expected, 1e-9) << c.name;
    EXPECT_EQ(cmp.hash_hits(), 0u) << c.name;
  }
  // The newer frame became the previous one: repeating it is a hash hit.
  FrameComparer cmp;
  cmp.compare_frames(halves(64, 32, false));
  cmp.compare_frames(halves(64, 32, true));
  EXPECT_EQ(cmp.compare_frames(halves(64, 32, true)), 0.0);
  EXPECT_EQ(cmp.hash_hits(), 1u);
}

TEST(FrameComparison, PartialChangeIsBetweenZeroAndOne) {
  FrameComparer cmp;
  cmp.compare_frames(solid(64, 64, 255));
  RgbaFrame some = solid(64, 64, 255);
  for (std::size_t i = 0; i < some.data.size() / 4; i += 4) some.data[i] = some.data[i + 1] = some.data[i + 2] = 0;
  const double d = cmp.compare_frames(some);
  EXPECT_GT(d, 0.0);
  EXPECT_LT(d, 1.0);
}

TEST(FrameComparison, Downscale) {
  struct Case {
    std::uint32_t w, h, ew, eh;
  };
  for (const auto& c : std::vector<Case>{{3, 3, 1, 1}, {1920, 1, 480, 1}, {1920, 1080, 480, 270}, {7, 9, 1, 2}}) {
    const auto s = downscale_for_comparison(solid(c.w, c.h, 9));
    EXPECT_EQ(s.width, c.ew);
    EXPECT_EQ(s.height, c.eh);
    EXPECT_EQ(s.data.size(), static_cast<std::size_t>(c.ew) * c.eh * 4);
    EXPECT_EQ(s.data[0], 9);
  }
}

TEST(FrameComparison, EmptyHistogramsAreCompletelyDifferent) {
  RgbaFrame empty;
  EXPECT_EQ(histogram_distance(empty, empty), 1.0);
}
