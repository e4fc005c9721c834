// Which records a restricted pipe may read.
#include "vistrel/pipes/record_filter.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "vistrel/testing/scoped_env.hpp"

namespace {

using namespace vistrel::pipes;
using namespace std::chrono;

PipeRecordFilter filter(PermissionRulesConfig rules) {
  return PipeRecordFilter(build_pipe_permissions("p", PipePermissionsConfig::rules(std::move(rules)), false));
}

TEST(PipeRecordFilter, AppWindowAndContentRules) {
  struct Case {
    const char* name;
    PermissionRulesConfig rules;
    const char* app;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"no rules", {}, "Anything", "Any", true},
      {"allowed app, case folded", {{"App(slack)"}, {}, {}, {}}, "Slack", "general", true},
      {"containment", {{"App(slack)"}, {}, {}, {}}, "Slack Helper", "", true},
      {"other app", {{"App(slack)"}, {}, {}, {}}, "Zoom", "", false},
      {"no app name with allow rules", {{"App(slack)"}, {}, {}, {}}, "", "", false},
      {"rule longer than the name is no match", {{"App(slack helper)"}, {}, {}, {}}, "Slack", "", false},
      {"deny wins over allow", {{"App(slack)"}, {"App(slack)"}, {}, {}}, "Slack", "", false},
      {"deny only", {{}, {"App(zoom)"}, {}, {}}, "Slack", "", true},
      {"deny only hit", {{}, {"App(zoom)"}, {}, {}}, "zoom.us", "", false},
      {"window case as written", {{"Window(Inbox)"}, {}, {}, {}}, "Mail", "Inbox – Work", true},
      {"window case differs", {{"Window(Inbox)"}, {}, {}, {}}, "Mail", "inbox", false},
      {"window deny", {{}, {"Window(Bank)"}, {}, {}}, "Safari", "My Bank login", false},
      {"api rules do not filter records", {{"GET /search"}, {"DELETE /memories/*"}, {}, {}}, "Zoom", "x", true},
  };
  for (const auto& c : cases) {
    const auto f = filter(c.rules);
    EXPECT_EQ(f.allows(c.app, c.window, std::nullopt), c.allowed) << c.name;
  }
  EXPECT_FALSE(filter({{"GET /search"}, {}, {}, {}}).restricts_records());
  EXPECT_TRUE(filter({{"App(slack)"}, {}, {}, {}}).restricts_records());

  const auto ocr_only = filter({{"Content(ocr)"}, {}, {}, {}});
  EXPECT_EQ(ocr_only.allowed_content_types(), (std::vector<std::string>{"ocr"}));
  EXPECT_FALSE(ocr_only.content_allowed("audio"));
  const auto no_audio = filter({{}, {"Content(audio)"}, {}, {}});
  EXPECT_EQ(no_audio.allowed_content_types(), (std::vector<std::string>{"ocr", "input", "accessibility"}));
  EXPECT_FALSE(no_audio.content_allowed("audio"));
  EXPECT_TRUE(no_audio.content_allowed("ocr"));
  EXPECT_EQ(filter({}).allowed_content_types().size(), 4u);
}

TEST(PipeRecordFilter, TimeRangesAndDays) {
  struct Case {
    const char* name;
    const char* time;
    const char* days;
    LocalTimeOfDay at;
    bool allowed;
  };
  const Case cases[] = {
      {"inside", "9:00-17:30", nullptr, {2, 12, 0}, true},
      {"start included", "9:00-17:30", nullptr, {2, 9, 0}, true},
      {"end included", "9:00-17:30", nullptr, {2, 17, 30}, true},
      {"after the end", "9:00-17:30", nullptr, {2, 17, 31}, false},
      {"before the start", "9:00-17:30", nullptr, {2, 8, 59}, false},
      {"overnight late", "22:00-06:00", nullptr, {2, 23, 15}, true},
      {"overnight early", "22:00-06:00", nullptr, {2, 5, 59}, true},
      {"overnight midday", "22:00-06:00", nullptr, {2, 12, 0}, false},
      {"overnight just before", "22:00-06:00", nullptr, {2, 21, 59}, false},
      {"weekday allowed", nullptr, "mon,fri", {4, 3, 0}, true},
      {"weekday refused", nullptr, "mon,fri", {5, 3, 0}, false},
      {"empty day set refuses all", nullptr, "funday", {0, 12, 0}, false},
      {"both must hold", "9:00-17:00", "sat", {5, 18, 0}, false},
      {"unreadable time is no range", "9-17", nullptr, {2, 3, 0}, true},
  };
  for (const auto& c : cases) {
    PermissionRulesConfig rules;
    if (c.time) rules.time = c.time;
    if (c.days) rules.days = c.days;
    EXPECT_EQ(filter(rules).time_allowed(c.at), c.allowed) << c.name;
  }
}

TEST(PipeRecordFilter, TimesAreTheRecordsLocalTime) {
  vistrel::testing::ScopedEnv tz("TZ", "Asia/Tokyo");  // UTC+9, no daylight saving
  ::tzset();
  // 2024-05-06 (a Monday) 14:30 UTC is 23:30 Monday in Tokyo; 16:00 UTC is 01:00 Tuesday.
  const auto monday_late = sys_days{2024y / 5 / 6} + 14h + 30min;
  const auto tuesday_early = sys_days{2024y / 5 / 6} + 16h;
  const auto lt = local_time_of(monday_late);
  EXPECT_EQ(lt.weekday, 0u);
  EXPECT_EQ(lt.hour, 23u);
  EXPECT_EQ(lt.minute, 30u);
  const auto night = filter({{}, {}, "22:00-06:00", "mon"});
  EXPECT_TRUE(night.allows(std::nullopt, std::nullopt, monday_late));
  EXPECT_FALSE(night.allows(std::nullopt, std::nullopt, tuesday_early));  // Tuesday
  // A record without a time is refused under time rules, kept without them.
  EXPECT_FALSE(night.allows(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(filter({}).allows(std::nullopt, std::nullopt, std::nullopt));
}

}  // namespace
