#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/db/time.hpp"
#include "vistrel/db/write_ops.hpp"

namespace vistrel::db {
namespace {

// The canonical stored form: UTC, "+00:00", 0/3/6/9 fraction digits; other offsets are
// converted to UTC keeping the seconds (a leap second stays :60) and the fraction.
TEST(TimestampText, NormalisesToCanonicalUtc) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01 10:00:00+00:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500+00:00"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456+00:00"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789+00:00"},
      {"2024-05-01T12:30:00+02:00", "2024-05-01T10:30:00+00:00"},
      {"2024-05-01T01:00:00.25+02:30", "2024-04-30T22:30:00.250+00:00"},
      {"2024-12-31T23:00:00-01:00", "2025-01-01T00:00:00+00:00"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_timestamp_text(in), out) << in;
    EXPECT_EQ(time_text_for_binding(in), out) << in;
  }
}

TEST(TimestampText, LeapSecondKeepsItsSixtiethSecond) {
  EXPECT_EQ(normalize_timestamp_text("2016-12-31T23:59:60Z"), "2016-12-31T23:59:60+00:00");
  EXPECT_EQ(normalize_timestamp_text("2017-01-01T00:59:60+01:00"), "2016-12-31T23:59:60+00:00");
}

TEST(TimestampText, OtherTextComesBackUnchanged) {
  for (std::string t :
       {"2024-05-01", "2024-05-01T10:00:00", "", "yesterday", "2024-02-30T10:00:00Z", "2024-05-01T24:00:00Z",
        "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00Z junk", "2024-05-01T10:00Z"}) {
    EXPECT_EQ(normalize_timestamp_text(t), t) << t;
    EXPECT_EQ(time_text_for_binding(t), t) << t;
  }
}

TEST(TimestampText, InstantsUseTheFewestFractionDigits) {
  using namespace std::chrono;
  const UtcTime base = sys_days{2024y / 5 / 1} + 10h;
  EXPECT_EQ(format_db_timestamp(base), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(format_db_timestamp(base + 500ms), "2024-05-01T10:00:00.500+00:00");
  EXPECT_EQ(format_db_timestamp(base + 1500us), "2024-05-01T10:00:00.001500+00:00");
  EXPECT_EQ(format_db_timestamp(base + 7ns), "2024-05-01T10:00:00.000000007+00:00");
}

}  // namespace
}  // namespace vistrel::db
