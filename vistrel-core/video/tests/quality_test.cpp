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

TEST(VideoQuality, CrfAndJpegFromOneTable) {
  struct Case {
    const char* quality;
    const char* crf;
    unsigned jpeg;
  };
  for (auto c : {Case{"low", "32", 60}, Case{"high", "18", 85}, Case{"max", "14", 92}, Case{"balanced", "23", 80},
                 Case{"", "23", 80}, Case{"Low", "23", 80}, Case{"HIGH", "23", 80}, Case{" max", "23", 80},
                 Case{"max ", "23", 80}}) {
    EXPECT_EQ(video_quality_crf(c.quality), c.crf) << '"' << c.quality << '"';
    EXPECT_EQ(video_quality_jpeg(c.quality), c.jpeg) << '"' << c.quality << '"';
    EXPECT_EQ(video_quality_crf(c.quality).size(), 2u);
  }
}
