#include "vistrel/engine/video_utils/frame_cache_names.hpp"

#include <gtest/gtest.h>

using namespace vistrel::engine::video_utils;
using namespace std::chrono;

namespace {
CacheInstant utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return CacheInstant(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s));
}
}  // namespace

TEST(FrameCacheNames, FilePath) {
  const CacheInstant t{milliseconds(1700000000250)};
  EXPECT_EQ(frame_cache_file_path("/c", t, "/data/a.mp4"),
            std::filesystem::path("/c/1700000000250000__data_a.mp4.cache"));
  // Every separator goes, so the name stays one component of the cache folder.
  EXPECT_EQ(frame_cache_file_path("/c", t, "C:\\v\\..\\b.mp4").filename(), "1700000000250000_C__v_.._b.mp4.cache");
  EXPECT_EQ(frame_cache_file_path("/c", t, "../../etc/x").parent_path(), "/c");
  // Sub-microsecond parts are dropped.
  EXPECT_EQ(frame_cache_file_path("/c", CacheInstant(nanoseconds(1999)), "v").filename(), "1_v.cache");
}

TEST(FrameCacheNames, FlexibleTimestamps) {
  struct Case {
    const char* text;
    CacheInstant want;
  };
  const CacheInstant ten = utc(2024, 5, 1, 10, 0, 0);
  for (const Case& c : std::vector<Case>{
           {"2024-05-01T10:00:00Z", ten},
           {"2024-05-01t10:00:00z", ten},
           {"2024-05-01 10:00:00+00:00", ten},
           {"2024-05-01T10:00:00+02:00", utc(2024, 5, 1, 8, 0, 0)},
           {"2024-05-01T10:00:00-02:30", utc(2024, 5, 1, 12, 30, 0)},
           {"2024-05-01 10:00:00 UTC", ten},
           {"2024-05-01 10:00:00 UTC UTC", ten},
           {"2024-05-01 10:00:00", ten},
           {"2024-05-01T10:00:00", ten},
           {"2024-05-01 10:00:00.5", ten + milliseconds(500)},
       }) {
    auto got = parse_flexible_timestamp(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(FrameCacheNames, UnparsableTimestampsQuoteTheInput) {
  for (const char* text : {"yesterday", "", "2024-05-01", "2024-13-01 10:00:00", "2024-05-01 10:00:00 +02:00"}) {
    auto got = parse_flexible_timestamp(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().starts_with(std::string("failed to parse timestamp '") + text + "': ")) << got.error();
  }
}
