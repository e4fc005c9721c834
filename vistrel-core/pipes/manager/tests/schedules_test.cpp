// Runs with TZ=Europe/Berlin: CET is UTC+1, CEST UTC+2; in 2026 the clocks go forward on
// 29 March at 02:00 and back on 25 October at 03:00.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/pipes/cron.hpp"
#include "vistrel/pipes/schedule.hpp"

namespace {

using namespace std::chrono;
using vistrel::pipes::parse_cron;
using vistrel::pipes::parse_pipe_schedule;
using vistrel::pipes::PipeSchedule;
using vistrel::pipes::schedule_due;
using vistrel::pipes::ScheduleTime;

ScheduleTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return ScheduleTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}};
}

struct Want {
  enum Kind { manual, interval, cron, at } kind = manual;
  std::uint64_t seconds = 0;
  std::string expression;
  ScheduleTime instant{};
};
Want manual() { return {}; }
Want interval(std::uint64_t s) { return {Want::interval, s, {}, {}}; }
Want cron(std::string e) { return {Want::cron, 0, std::move(e), {}}; }
Want at(ScheduleTime t) { return {Want::at, 0, {}, t}; }

TEST(PipeSchedules, ReadsTheScheduleTexts) {
  struct Row {
    std::string text;
    Want want;
  };
  const std::string nine = "0 0 9 * * * *";
  const std::string monday_nine = "0 0 9 * * MON *";
  const Row rows[] = {
      {"manual", manual()},
      {"MANUAL", manual()},
      {"Manual", manual()},
      {"  manual \t", manual()},
      {"daily", interval(86400)},
      {"daily at 9am", cron(nine)},
      {"every day at 9am", cron(nine)},
      {"every day", manual()},
      {"weekly", interval(604800)},
      {"WEEKLY", interval(604800)},
      {"every week", interval(604800)},
      {"every 2 weeks", manual()},
      {"every 2 hours", interval(7200)},
      {"every 2h", interval(7200)},
      {"2hr", interval(7200)},
      {"every 1 hour", interval(3600)},
      {"every hour", manual()},
      {"every 2 hrs", manual()},
      {"every 30m", interval(1800)},
      {"every 30 min", interval(1800)},
      {"every 30 mins", interval(1800)},
      {"every 30 minutes", interval(1800)},
      {"every 90s", interval(90)},
      {"every 90 sec", interval(90)},
      {"every 30 seconds", manual()},
      {"every 0m", interval(0)},
      {"Every +5 M", interval(300)},
      {"every 99999999999999999999h", manual()},
      {"every monday at 9am", cron(monday_nine)},
      {"monday at 9 a.m.", cron(monday_nine)},
      {"Mon at 9 AM", cron(monday_nine)},
      {"sunday at 9pm", cron("0 0 21 * * SUN *")},
      {"every day at 12am", cron("0 0 0 * * * *")},
      {"every day at 12pm", cron("0 0 12 * * * *")},
      {"every day at 0pm", cron("0 0 12 * * * *")},
      {"every day at 13pm", manual()},
      {"every day at 17", cron("0 0 17 * * * *")},
      {"every day at 24", manual()},
      {"every day at 9:00am", cron(nine)},
      {"every day at 9:30am", manual()},
      {"everyfriday at 6 p.m", cron("0 0 18 * * FRI *")},
      {"tues at 9am", manual()},
      {"weekday at 9am", manual()},
      {" at 9am", manual()},
      {"*/15 * * * *", cron("0 */15 * * * * *")},
      {"30 */15 * * * *", cron("30 */15 * * * * *")},
      {"0 0 9 * * 1 *", cron("0 0 9 * * 1 *")},
      {"0 0 9 * * 0 *", manual()},
      {"0 9 * * *", cron("0 0 9 * * * *")},
      {"0 9 * * 2", cron("0 0 9 * * 2 *")},  // Monday: 1 is Sunday
      {"every tuesday", manual()},
      {"at 2030-01-01T09:00:00Z", at(utc(2030, 1, 1, 9))},
      {"AT 2030-01-01 09:00:00+02:00", at(utc(2030, 1, 1, 7))},
      {"at   2030-01-01t09:00:00.250z", at(utc(2030, 1, 1, 9) + milliseconds{250})},
      {"at 2030-01-01T09:00:00-05:30", at(utc(2030, 1, 1, 14, 30))},
      {"At 2030-01-01T09:00:00Z", manual()},
      {"at 2030-01-01T09:00:00", manual()},
      {"at 2030-02-30T09:00:00Z", manual()},
      {"at 4060-01-01T09:00:00Z", manual()},  // past what the clock holds
      {"at 1600-01-01T09:00:00Z", manual()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("[" + r.text + "]");
    const PipeSchedule got = parse_pipe_schedule(r.text);
    switch (r.want.kind) {
      case Want::manual:
        EXPECT_TRUE(got.is_manual());
        break;
      case Want::interval: {
        const auto* i = std::get_if<PipeSchedule::Interval>(&got.value);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(i->seconds, r.want.seconds);
        break;
      }
      case Want::cron: {
        const auto* c = std::get_if<PipeSchedule::Cron>(&got.value);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->cron.expression(), r.want.expression);
        break;
      }
      case Want::at: {
        const auto* a = std::get_if<PipeSchedule::At>(&got.value);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->instant, r.want.instant);
        break;
      }
    }
  }
}

TEST(PipeSchedules, IntervalOnlyReadsIntervalPhrases) {
  EXPECT_EQ(vistrel::pipes::parse_interval_schedule("every 2 hours"), 7200u);
  EXPECT_EQ(vistrel::pipes::parse_interval_schedule("45 m"), 2700u);
  EXPECT_EQ(vistrel::pipes::parse_interval_schedule("daily"), std::nullopt);
  EXPECT_EQ(vistrel::pipes::parse_interval_schedule("every"), std::nullopt);
  EXPECT_EQ(vistrel::pipes::parse_interval_schedule("-5m"), std::nullopt);
}

TEST(PipeSchedules, CronFieldsAndLocalTimes) {
  struct Row {
    std::string expression;
    ScheduleTime after;
    std::optional<ScheduleTime> next;  // none: nothing matches
  };
  const Row rows[] = {
      // 1 is Sunday: Thursday 1 January 2026 -> Sunday 4 January, 09:00 CET.
      {"0 0 9 * * 1 *", utc(2026, 1, 1), utc(2026, 1, 4, 8)},
      {"0 0 9 * * SUN *", utc(2026, 1, 1), utc(2026, 1, 4, 8)},
      {"0 0 9 ? * sunday *", utc(2026, 1, 1), utc(2026, 1, 4, 8)},
      {"0 0 9 * * Thurs *", utc(2026, 1, 1), utc(2026, 1, 1, 8)},
      {"0 0 9 * * tues *", utc(2026, 1, 1), utc(2026, 1, 6, 8)},
      {"0 0 9 * * 7 *", utc(2026, 1, 1), utc(2026, 1, 3, 8)},
      // strictly after: the matching second itself does not count
      {"0 0 9 * * * *", utc(2026, 1, 1, 8), utc(2026, 1, 2, 8)},
      // ranges, steps, lists, names, "?" and a year
      {"*/20 0 10-12/2 1,15 JAN-MAR ? 2026", utc(2026, 1, 1), utc(2026, 1, 1, 9)},
      {"*/20 0 10-12/2 1,15 JAN-MAR ? 2026", utc(2026, 1, 1, 9), utc(2026, 1, 1, 9, 0, 20)},
      {"*/20 0 10-12/2 1,15 JAN-MAR ? 2026", utc(2026, 1, 1, 9, 0, 40), utc(2026, 1, 1, 11)},
      {"*/20 0 10-12/2 1,15 JAN-MAR ? 2026", utc(2026, 3, 15, 11, 0, 40), std::nullopt},
      {"0 5/20 * * * * *", utc(2026, 1, 1, 0, 50), utc(2026, 1, 1, 1, 5)},
      {"0 5/2147483647 * * * * *", utc(2026, 1, 1, 0, 50), utc(2026, 1, 1, 1, 5)},
      {"0 0 0 1 february,Dec * *", utc(2026, 1, 1), utc(2026, 1, 31, 23)},
      // both day fields restricted: Friday the 13th
      {"0 0 12 13 * 6 *", utc(2026, 1, 1), utc(2026, 2, 13, 11)},
      {"0 0 12 13 * 6 *", utc(2026, 2, 13, 11), utc(2026, 3, 13, 11)},
      {"0 0 0 30 2 ? *", utc(2026, 1, 1), std::nullopt},
      {"0 0 0 1 1 ? 2099", utc(2099, 6, 1), std::nullopt},
      {"0 0 0 1 1 ? 1970-2099", utc(1960, 6, 1), utc(1969, 12, 31, 23)},
      // clocks forward: 02:30 does not exist on 29 March
      {"0 30 2 * * * *", utc(2026, 3, 29), utc(2026, 3, 30, 0, 30)},
      {"0 0 2 * * * *", utc(2026, 3, 28, 1), utc(2026, 3, 30)},
      {"0 0 * * * * *", utc(2026, 3, 29, 0, 30), utc(2026, 3, 29, 1)},  // 01:00 CET, then 03:00 CEST
      {"0 0 * * * * *", utc(2026, 3, 29, 0, 0, 1), utc(2026, 3, 29, 1)},
      // clocks back: 02:00 to 02:59 happen twice on 25 October and fire at the first pass only
      {"0 0 2 * * * *", utc(2026, 10, 24), utc(2026, 10, 25)},
      {"0 0 2 * * * *", utc(2026, 10, 25), utc(2026, 10, 26, 1)},
      {"0 */30 * * * * *", utc(2026, 10, 25, 0, 15), utc(2026, 10, 25, 0, 30)},
      {"0 */30 * * * * *", utc(2026, 10, 25, 0, 30), utc(2026, 10, 25, 2)},
      {"0 */30 * * * * *", utc(2026, 10, 25, 1, 10), utc(2026, 10, 25, 2)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expression);
    auto parsed = parse_cron(r.expression);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    const auto next = vistrel::pipes::next_after(*parsed, floor<seconds>(r.after));
    if (!r.next) {
      EXPECT_FALSE(next);
      continue;
    }
    ASSERT_TRUE(next);
    EXPECT_EQ(ScheduleTime{*next}, *r.next) << "got " << next->time_since_epoch().count();
  }
}

TEST(PipeSchedules, CronRejectsBadFields) {
  for (std::string_view text : {
           "0 0 9 * * 0 *",       // day of week 0
           "0 0 9 * * 8 *",       // past Saturday
           "60 * * * * * *",      // second
           "* * 24 * * * *",      // hour
           "* * * 0 * * *",       // day of month
           "* * * * 13 * *",      // month
           "* * * * * * 1969",    // year
           "* * * * * * 2100",    //
           "? * * * * * *",       // "?" outside the day fields
           "* * * * * ",          // five fields
           "* * * * * * * *",     // eight fields
           "*/0 * * * * * *",     // step 0
           "5-1 * * * * * *",     // backwards range
           "1,,2 * * * * * *",    // empty list element
           "* * * * * funday *",  // unknown name
           "-1 * * * * * *",      //
       }) {
    EXPECT_FALSE(parse_cron(text)) << text;
  }
}

// The scheduler's pass every 30 s over a span, with the run recorded when due.
std::vector<ScheduleTime> fires(const PipeSchedule& s, ScheduleTime from, ScheduleTime to, ScheduleTime last_run) {
  std::vector<ScheduleTime> out;
  for (ScheduleTime now = from; now <= to; now += seconds{30}) {
    if (schedule_due(s, last_run, now)) {
      out.push_back(now);
      last_run = now;
    }
  }
  return out;
}

TEST(PipeSchedules, DailyAtTwoAcrossTheClockChanges) {
  const PipeSchedule s = parse_pipe_schedule("every day at 2am");
  // 28 March 02:00 CET ran; nothing on the 29th (02:00 does not exist), then 02:00 CEST on the 30th.
  EXPECT_EQ(fires(s, utc(2026, 3, 28, 1, 0, 30), utc(2026, 3, 30, 12), utc(2026, 3, 28, 1)),
            std::vector<ScheduleTime>{utc(2026, 3, 30)});
  // 25 October: once, at the first 02:00 (CEST), not again an hour later (CET).
  EXPECT_EQ(fires(s, utc(2026, 10, 24, 0, 0, 30), utc(2026, 10, 25, 22), utc(2026, 10, 24)),
            std::vector<ScheduleTime>{utc(2026, 10, 25)});
}

TEST(PipeSchedules, DueRules) {
  const ScheduleTime epoch{};
  const ScheduleTime now = utc(2026, 6, 1, 12);
  struct Row {
    std::string label;
    PipeSchedule schedule;
    ScheduleTime last_run;
    ScheduleTime now;
    bool due;
  };
  const auto at = [](ScheduleTime t) { return PipeSchedule{PipeSchedule::At{t}}; };
  const auto every = [](std::uint64_t s) { return PipeSchedule{PipeSchedule::Interval{s}}; };
  // 09:00 CEST is 07:00 UTC.
  const PipeSchedule nine = parse_pipe_schedule("0 9 * * *");
  const Row rows[] = {
      {"manual never", PipeSchedule{}, epoch, now, false},
      {"interval elapsed", every(3600), now - hours{1}, now, true},
      {"interval not yet", every(3600), now - minutes{59}, now, false},
      {"interval never run", every(3600), epoch, now, true},
      {"interval last run ahead counts as zero", every(60), now + hours{1}, now, false},
      {"zero interval with the last run ahead", every(0), now + hours{1}, now, true},
      {"one-off 59 minutes old", at(now - minutes{59}), epoch, now, true},
      {"one-off exactly an hour old", at(now - hours{1}), epoch, now, true},
      {"one-off 61 minutes old", at(now - minutes{61}), epoch, now, false},
      {"one-off ahead", at(now + minutes{1}), epoch, now, false},
      {"one-off already run", at(now - minutes{10}), now - minutes{5}, now, false},
      {"cron never run, 4 minutes late", nine, epoch, utc(2026, 6, 1, 7, 4), true},
      {"cron never run, 6 minutes late", nine, epoch, utc(2026, 6, 1, 7, 6), false},
      {"cron never run, early", nine, epoch, utc(2026, 6, 1, 6, 59), false},
      {"cron ran yesterday, 11 hours late", nine, utc(2026, 5, 31, 7), utc(2026, 6, 1, 18), true},
      {"cron ran yesterday, 13 hours late", nine, utc(2026, 5, 31, 7), utc(2026, 6, 1, 20), false},
      {"cron ran at the time", nine, utc(2026, 6, 1, 7, 0, 2), utc(2026, 6, 1, 7, 1), false},
  };
  for (const auto& r : rows) EXPECT_EQ(schedule_due(r.schedule, r.last_run, r.now), r.due) << r.label;
}

TEST(PipeSchedules, NextTimesForDisplay) {
  const ScheduleTime after = utc(2026, 6, 1, 12);
  EXPECT_EQ(vistrel::pipes::next_schedule_time(parse_pipe_schedule("every 2h"), after), after + hours{2});
  EXPECT_EQ(vistrel::pipes::next_schedule_time(parse_pipe_schedule("every day at 9am"), after), utc(2026, 6, 2, 7));
  EXPECT_EQ(vistrel::pipes::next_schedule_time(parse_pipe_schedule("at 2026-06-01T13:00:00Z"), after),
            utc(2026, 6, 1, 13));
  EXPECT_EQ(vistrel::pipes::next_schedule_time(parse_pipe_schedule("at 2026-06-01T11:00:00Z"), after), std::nullopt);
  EXPECT_EQ(vistrel::pipes::next_schedule_time(parse_pipe_schedule("manual"), after), std::nullopt);
  // Past what the clock holds: none rather than an overflow.
  EXPECT_EQ(vistrel::pipes::next_schedule_time(parse_pipe_schedule("555555551m"), after), std::nullopt);
  EXPECT_EQ(vistrel::pipes::next_schedule_time(parse_pipe_schedule("18446744073709551615s"), after), std::nullopt);
  EXPECT_FALSE(schedule_due(parse_pipe_schedule("18446744073709551615s"), ScheduleTime{}, after));
}

}  // namespace
