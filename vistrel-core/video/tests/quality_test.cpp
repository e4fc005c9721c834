#include "vistrel/core/video/quality.hpp"

#include <gtest/gtest.h>

using namespace vistrel::core::video;

TEST(VideoQuality, CrfAndPreset) {
  struct Case {
    const char* quality;
    const char* crf;
    const char* preset;
  };
  for (auto c : {Case{"low", "32", "ultrafast"}, Case{"balanced", "23", "ultrafast"}, Case{"high", "18", "fast"},
                 Case{"max", "14", "medium"}, Case{"Max", "23", "ultrafast"}, Case{"", "23", "ultrafast"}}) {
    EXPECT_EQ(video_quality_crf(c.quality), c.crf) << c.quality;
    EXPECT_EQ(video_quality_preset(c.quality), c.preset) << c.quality;
  }
}
