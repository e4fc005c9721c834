#include "vistrel/engine/api/time_param.hpp"

#include <gtest/gtest.h>

namespace t = vistrel::engine::routes::time;
using namespace std::chrono;

TEST(TimeParam, Table) {
  const t::Instant now = sys_days{2024y / 6 / 1} + 12h;
  const t::Instant base = sys_days{2024y / 1 / 15} + 10h;
  struct Row {
    const char* text;
    std::optional<t::Instant> want;  // nullopt: refused
  };
  const Row rows[] = {
      {"2024-01-15T10:00:00Z", base},
      {"2024-01-15t10:00:00z", base},
      {"2024-01-15T12:00:00+02:00", base},
      {"2024-01-15 10:00:00 UTC", base},
      {"2024-01-15T10:00:00utc", base},
      {"2024-01-15T10:00:00.123Z", base + 123ms},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {" 2024-01-15T10:00:00Z", std::nullopt},
      {"now", now},
      {" NoW ", now},
      {"16h ago", now - 16h},
      {"16h", now - 16h},
      {"2 days ago", now - days{2}},
      {"1.9 hours", now - 1h},
      {"0.5d", now},
      {"3w", now - weeks{3}},
      {"90 sec", now - 90s},
      {"5 mins", std::nullopt},
      {"2 Days", std::nullopt},
      {"1.2.3h", std::nullopt},
      {".h", std::nullopt},
      {"-1h", std::nullopt},
      {"16", std::nullopt},
      {"16h AGO", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"99999999999999999999w", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto got = t::parse_time_param(row.text, now);
    if (row.want) {
      ASSERT_TRUE(got) << row.text << ": " << got.error();
      EXPECT_EQ(*got, *row.want) << row.text;
    } else {
      ASSERT_FALSE(got) << row.text;
      EXPECT_EQ(got.error(), t::invalid_time_message(row.text));
    }
  }
  EXPECT_EQ(t::invalid_time_message(" x"),
            "invalid time ' x': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h ago, 2d ago, now)");
}

TEST(TimeParam, BoolParam) {
  using vistrel::engine::routes::parse_bool_param;
  for (const char* yes : {"true", "1", "yes", "on", " ON ", "Yes"}) EXPECT_EQ(parse_bool_param(yes), true) << yes;
  for (const char* no : {"false", "0", "no", "off", "", "  "}) EXPECT_EQ(parse_bool_param(no), false) << no;
  EXPECT_EQ(parse_bool_param(" Maybe ").error(), "expected one of true/false/1/0/yes/no/on/off, got `maybe`");
}
