#include <gtest/gtest.h>

#include "vistrel/engine/video_utils/video_utils.hpp"

using namespace vistrel::engine::video_utils;

TEST(Seek, TextIsTruncatedToTheMillisecond) {
  struct Case {
    double seconds;
    const char* text;
  };
  for (const Case& c : {Case{2.0 / 30, "0.066"}, Case{5.0 / 30, "0.166"}, Case{10.5, "10.500"}, Case{0, "0.000"},
                        Case{9.9999, "9.999"}, Case{3.0 / (7.0 / 3), "1.285"}}) {
    EXPECT_EQ(seek_text(c.seconds), c.text) << c.seconds;
  }
}

TEST(Seek, LastFrameSurvivesARoundedDuration) {
  struct Case {
    std::int64_t offset;
    VideoTiming timing;
    double seconds;
  };
  for (const Case& c : {Case{6, {30, 0.233333}, 0.2}, Case{7, {30, 0.233333}, 0.2}, Case{25, {2, 10}, 9.5},
                        Case{3, {2, 10}, 1.5}, Case{0, {1, 0}, 0}, Case{4, {1, 0}, 0}}) {
    EXPECT_NEAR(frame_seek_seconds(c.offset, c.timing), c.seconds, 1e-12)
        << c.offset << " at " << c.timing.fps << " fps over " << c.timing.duration << " s";
  }
}
