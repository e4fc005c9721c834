// Time texts: normalisation to the stored UTC form, and the forms the database writes.
#include "vistrel/db/time.hpp"

#include <gtest/gtest.h>

namespace vistrel::db {
namespace {

using namespace std::chrono;

TEST(DbTime, NormalizeTimestampText) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01 10:00:00+00:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500+00:00"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456+00:00"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789+00:00"},
      {"2024-05-01T10:00:00.1234567891234Z", "2024-05-01T10:00:00.123456789+00:00"},
      {"2024-05-01T10:00:00.120Z", "2024-05-01T10:00:00.120+00:00"},
      // Other offsets become the same instant in UTC (time texts are compared as text).
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00+00:00"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00+00:00"},
      {"2024-05-01T10:00:00-23:59", "2024-05-02T09:59:00+00:00"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60+00:00"},
      {"2024-02-29T10:00:00Z", "2024-02-29T10:00:00+00:00"},
      // Not an RFC 3339 date-time with an offset: unchanged, byte for byte.
      {"2024-05-01", "2024-05-01"},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00"},
      {"", ""},
      {"next tuesday", "next tuesday"},
      {"2024-02-30T10:00:00Z", "2024-02-30T10:00:00Z"},
      {"2023-02-29T10:00:00Z", "2023-02-29T10:00:00Z"},
      {"2024-05-01T24:00:00Z", "2024-05-01T24:00:00Z"},
      {"2024-05-01T10:00:61Z", "2024-05-01T10:00:61Z"},
      {"2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00+24:00"},
      {"2024-05-01T10:00:00+0200", "2024-05-01T10:00:00+0200"},
      {"2024-05-01T10:00:00.Z", "2024-05-01T10:00:00.Z"},
      {"2024-05-01T10:00:00Z ", "2024-05-01T10:00:00Z "},
      {"2024-05-01  10:00:00Z", "2024-05-01  10:00:00Z"},
      {" 2024-05-01T10:00:00Z", " 2024-05-01T10:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_timestamp_text(c.in), c.out) << "input: \"" << c.in << "\"";
}

TEST(DbTime, StoredAndMessageForms) {
  auto t = UtcTime{sys_days{2024y / May / 1}} + 10h;
  EXPECT_EQ(format_db_timestamp(t), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(format_db_timestamp(t + 500ms), "2024-05-01T10:00:00.500+00:00");
  EXPECT_EQ(format_db_timestamp(t + 1500us), "2024-05-01T10:00:00.001500+00:00");
  EXPECT_EQ(format_db_timestamp(t + 7ns), "2024-05-01T10:00:00.000000007+00:00");
  EXPECT_EQ(format_db_timestamp(UtcTime{} - 1s), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(format_utc_millis(t + 1500us), "2024-05-01T10:00:00.001Z");
  EXPECT_EQ(format_utc_millis(t), "2024-05-01T10:00:00.000Z");

  // Stored texts sort in time order.
  EXPECT_LT(format_db_timestamp(t), format_db_timestamp(t + 1ms));
  EXPECT_LT(format_db_timestamp(t + 999ms), format_db_timestamp(t + 1s));
  auto now = now_db_timestamp();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_TRUE(parse_rfc3339(now).has_value()) << now;
}

TEST(DbTime, UtcDateTimeReader) {
  auto base = UtcTime{sys_days{2024y / May / 1}} + 10h;
  struct Case {
    const char* text;
    std::optional<UtcTime> want;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00+00:00", base},
      {"2024-05-01T12:00:00.250+02:00", base + 250ms},
      {"2024-05-01 10:00:00", base},
      {"2024-05-01 10:00:00.5", base + 500ms},
      {"2024-05-01T10:00", base},
      {"2024-05-01 10:00:00Z", base},
      {"2024-05-01", UtcTime{sys_days{2024y / May / 1}}},
      {"2024-05-01T10:00:00.250Z", base + 250ms},
      {"yesterday", std::nullopt},
      {"2024-13-01 10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc_datetime_text(c.text), c.want) << c.text;
  EXPECT_EQ(julian_day_to_utc(2440587.5), UtcTime{});
  EXPECT_EQ(julian_day_to_utc(2460432.0), UtcTime{sys_days{2024y / May / 1}} + 12h);
}

}  // namespace
}  // namespace vistrel::db
