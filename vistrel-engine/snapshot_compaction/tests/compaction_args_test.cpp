#include <gtest/gtest.h>

#include "vistrel/engine/snapshot_compaction/batch.hpp"

namespace vistrel::engine::snapshot_compaction {
namespace {

using namespace std::chrono;

std::vector<SnapshotEntry> spanning(int n, int seconds, const char* bad = nullptr) {
  std::vector<SnapshotEntry> b(static_cast<std::size_t>(n));
  for (auto& e : b) e.timestamp = "2024-05-01T10:00:00+00:00";
  if (n > 0) b.back().timestamp = fmt::format("2024-05-01T10:{:02}:{:02}.9+00:00", seconds / 60, seconds % 60);
  if (bad) b.front().timestamp = b.back().timestamp = bad;
  return b;
}

TEST(CompactionArgs, FrameRate) {
  const db::UtcTime now{};
  struct Case {
    int n, span;
    const char* bad;
    double rate;
  };
  for (const Case& c : {Case{1, 0, nullptr, 0.5}, Case{100, 599, nullptr, 100.0 / 599}, Case{100, 2, nullptr, 30},
                        Case{3, 100, nullptr, 0.1}, Case{20, 0, nullptr, 20}, Case{2, 1, nullptr, 2},
                        Case{50, 0, "garbage", 30}, Case{7, 0, "garbage", 7}}) {
    EXPECT_DOUBLE_EQ(batch_frame_rate(spanning(c.n, c.span, c.bad), now), c.rate) << c.n << " over " << c.span;
  }
}

TEST(CompactionArgs, RateTextIsShortestWithoutExponent) {
  EXPECT_EQ(rate_text(0.5), "0.5");
  EXPECT_EQ(rate_text(30), "30");
  EXPECT_EQ(rate_text(100.0 / 600), "0.16666666666666666");
  EXPECT_EQ(rate_text(0.1), "0.1");
  EXPECT_EQ(rate_text(7.0 / 3), "2.3333333333333335");
}

TEST(CompactionArgs, EncoderArgumentsAndNames) {
  auto a = encoder_arguments("/usr/bin/ffmpeg", 0.5, "18", "/d/compact_m_1.mp4");
  const std::vector<std::string> want{"-n",
                                      "19",
                                      "/usr/bin/ffmpeg",
                                      "-f",
                                      "image2pipe",
                                      "-vcodec",
                                      "mjpeg",
                                      "-r",
                                      "0.5",
                                      "-i",
                                      "-",
                                      "-vf",
                                      "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                                      "-vcodec",
                                      "libx265",
                                      "-tag:v",
                                      "hvc1",
                                      "-preset",
                                      "ultrafast",
                                      "-crf",
                                      "18",
                                      "-x265-params",
                                      "pools=1:frame-threads=1:bframes=0",
                                      "-threads",
                                      "1",
                                      "-movflags",
                                      "frag_keyframe+empty_moov+default_base_moof",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "/d/compact_m_1.mp4"};
  EXPECT_EQ(a, want);
  EXPECT_EQ(a.size(), 30u);

  struct Case {
    std::string device, safe;
  };
  for (const Case& c : std::vector<Case>{{"monitor_1", "monitor_1"},
                                         {"../x/y", "___x_y"},
                                         {"Display 2 (HDMI-1)", "Display_2__HDMI-1_"},
                                         {"", ""},
                                         {"é", "__"},
                                         {std::string(70, 'a'), std::string(64, 'a')}}) {
    EXPECT_EQ(safe_device_name(c.device), c.safe) << c.device;
  }
  EXPECT_EQ(chunk_file_name("../x", 1700000000123), "compact____x_1700000000123.mp4");
}

}  // namespace
}  // namespace vistrel::engine::snapshot_compaction
