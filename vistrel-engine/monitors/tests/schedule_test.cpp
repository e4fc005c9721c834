// The work-hours schedule: rules, modes, the warnings and the monitor's life on a virtual clock.
#include <gtest/gtest.h>

#include "vistrel/engine/monitors/schedule_monitor.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::engine::monitors {
namespace {

using namespace std::chrono_literals;
using settings::ScheduleRule;

ScheduleRule rule(std::uint8_t day, std::string start, std::string end, std::string mode = "all") {
  return {day, std::move(start), std::move(end), std::move(mode)};
}

TEST(Schedule, WindowsByDayAndMinute) {
  const std::vector<ScheduleRule> office{rule(0, "09:00", "18:00")};
  const std::vector<ScheduleRule> split{rule(2, "09:00", "12:00"), rule(2, "13:00", "17:00")};
  const std::vector<ScheduleRule> night{rule(4, "22:00", "06:00")};
  const std::vector<ScheduleRule> night_in_two{rule(4, "22:00", "24:00"), rule(5, "00:00", "06:00")};
  struct Case {
    const char* name;
    const std::vector<ScheduleRule>* rules;
    int day;
    const char* now;
    bool inside;
  };
  const Case cases[] = {
      {"start minute", &office, 0, "09:00", true},
      {"last minute", &office, 0, "17:59", true},
      {"end minute", &office, 0, "18:00", false},
      {"before", &office, 0, "08:59", false},
      {"other day", &office, 1, "10:00", false},
      {"gap between", &split, 2, "12:00", false},
      {"gap's end", &split, 2, "12:59", false},
      {"second window", &split, 2, "13:00", true},
      {"first window", &split, 2, "11:59", true},
      {"across midnight, late", &night, 4, "23:00", false},
      {"across midnight, early", &night, 4, "01:00", false},
      {"night, first rule", &night_in_two, 4, "23:59", true},
      {"night, second rule", &night_in_two, 5, "05:59", true},
      {"night, after", &night_in_two, 5, "06:00", false},
  };
  for (const auto& c : cases) {
    const auto v = evaluate_schedule(*c.rules, c.day, c.now);
    EXPECT_EQ(v.inside, c.inside) << c.name;
    EXPECT_EQ(v.screen_paused, !c.inside) << c.name;
    EXPECT_EQ(v.audio_paused, !c.inside) << c.name;
  }
  EXPECT_EQ(evaluate_schedule({}, 0, "10:00"), (ScheduleVerdict{false, true, true}));
}

TEST(Schedule, ModesPauseWhatTheyExcludeAndOverlapsUnite) {
  struct Case {
    const char* name;
    std::vector<ScheduleRule> rules;
    ScheduleVerdict want;
  };
  const Case cases[] = {
      {"all", {rule(0, "09:00", "17:00")}, {true, false, false}},
      {"audio only", {rule(0, "09:00", "17:00", "audio_only")}, {true, true, false}},
      {"screen only", {rule(0, "09:00", "17:00", "screen_only")}, {true, false, true}},
      {"audio and screen overlap",
       {rule(0, "09:00", "17:00", "audio_only"), rule(0, "10:00", "11:00", "screen_only")},
       {true, false, false}},
      {"audio only beside all",
       {rule(0, "08:00", "17:00", "audio_only"), rule(0, "09:00", "12:00")},
       {true, false, false}},
      {"an audio window that does not hold now",
       {rule(0, "11:00", "17:00", "audio_only"), rule(0, "09:00", "12:00", "screen_only")},
       {true, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_schedule(c.rules, 0, "10:30"), c.want) << c.name;
}

TEST(Schedule, RulesThatNeverMatchAreNamed) {
  const std::vector<ScheduleRule> rules{
      rule(0, "09:00", "17:00"),  // fine
      rule(7, "09:00", "17:00"),  // no such day
      rule(1, "18:00", "09:00"),  // a night in one rule
      rule(2, "9:00", "17:00"),   // unpadded start sorts after every time
      rule(3, "10:00", "10:00"),  // empty
      rule(4, "09:00", "9:30"),   // unpadded end: sorts after 23:59, so the rest of the day holds
  };
  const auto w = schedule_rule_warnings(rules);
  ASSERT_EQ(w.size(), 4U);
  EXPECT_EQ(w[0], "schedule rule 1 never matches (day 7, 09:00\u201317:00)");
  EXPECT_EQ(w[1], "schedule rule 2 never matches (day 1, 18:00\u201309:00)");
  EXPECT_EQ(w[2], "schedule rule 3 never matches (day 2, 9:00\u201317:00)");
  EXPECT_EQ(w[3], "schedule rule 4 never matches (day 3, 10:00\u201310:00)");
  EXPECT_TRUE(schedule_rule_warnings({}).empty());
  EXPECT_TRUE(evaluate_schedule(rules, 4, "23:59").inside);
}

// Monday 2026-03-02 in Berlin (UTC+1).
runtime::SystemTime berlin(int hour, int minute, int second = 0) {
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours(hour - 1) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

struct MonitorFixture : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  vistrel::testing::ScopedLogCapture logs{{.min_level = log::Level::info, .target_prefix = "vistrel_engine::schedule"}};

  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
    events::SCHEDULE_PAUSED = false;  // as start-up leaves it
    events::SCHEDULE_AUDIO_PAUSED = false;
  }
  runtime::JoinHandle<void> start(std::vector<ScheduleRule> rules, ShutdownRx rx, bool parks = true) {
    auto body = [](std::vector<ScheduleRule> r, ShutdownRx s) -> boost::asio::awaitable<runtime::JoinHandle<void>> {
      co_return start_schedule_monitor(std::move(r), std::move(s));
    };
    auto h = std::move(*rt->block_on(body(std::move(rules), std::move(rx))));
    if (parks) {
      EXPECT_TRUE(clock->wait_for_timers(1));
    }
    return h;
  }
  void tick() {
    clock->advance(kScheduleInterval);
    EXPECT_TRUE(clock->wait_for_timers(1));
  }
};

TEST_F(MonitorFixture, EdgesAndModeChangesAreLoggedOnce) {
  clock->set_system_time(berlin(8, 59, 10));
  auto [tx, rx] = runtime::broadcast::channel<Shutdown>(1);
  auto h = start({rule(0, "09:00", "10:00"), rule(0, "10:00", "11:00", "audio_only")}, std::move(rx));
  EXPECT_TRUE(events::SCHEDULE_PAUSED);
  EXPECT_TRUE(events::SCHEDULE_AUDIO_PAUSED);
  EXPECT_EQ(logs->count("schedule monitor: outside work hours \u2014 pausing recording (now=Mon 08:59)"), 1U)
      << logs->dump();
  EXPECT_EQ(logs->count("window mode none \u2014 screen paused=true, audio paused=true (now=Mon 08:59)"), 1U);
  tick();  // 08:59:40, still outside
  EXPECT_EQ(logs->count("pausing recording"), 1U);
  tick();  // 09:00:10
  EXPECT_FALSE(events::SCHEDULE_PAUSED);
  EXPECT_FALSE(events::SCHEDULE_AUDIO_PAUSED);
  EXPECT_EQ(logs->count("schedule monitor: within work hours \u2014 resuming recording (now=Mon 09:00)"), 1U);
  EXPECT_EQ(logs->count("window mode all \u2014 screen paused=false, audio paused=false (now=Mon 09:00)"), 1U);
  clock->set_system_time(berlin(9, 59, 50));
  tick();  // 10:00:20: the audio-only window
  EXPECT_TRUE(events::SCHEDULE_PAUSED);
  EXPECT_FALSE(events::SCHEDULE_AUDIO_PAUSED);
  EXPECT_EQ(logs->count("window mode audio_only \u2014 screen paused=true, audio paused=false (now=Mon 10:00)"), 1U);
  EXPECT_EQ(logs->count("resuming recording"), 1U);  // still inside a window
  EXPECT_EQ(logs->count("pausing recording"), 1U);
  (void)tx.send(Shutdown{});
  EXPECT_TRUE(rt->block_on(h.join()).has_value());
  EXPECT_EQ(logs->count("schedule monitor shutting down"), 1U);
  EXPECT_TRUE(events::SCHEDULE_PAUSED);  // left as last set
}

TEST_F(MonitorFixture, StartingInsideLogsNoEdge) {
  clock->set_system_time(berlin(9, 30));
  auto [tx, rx] = runtime::broadcast::channel<Shutdown>(1);
  auto h = start({rule(0, "09:00", "18:00")}, std::move(rx));
  EXPECT_FALSE(events::SCHEDULE_PAUSED);
  EXPECT_EQ(logs->count("work hours"), 0U) << logs->dump();
  EXPECT_EQ(logs->count("window mode"), 0U);
  EXPECT_EQ(logs->count("schedule monitor started with 1 rules"), 1U);
  h.abort();
}

TEST_F(MonitorFixture, AnEmptyListPausesForGood) {
  clock->set_system_time(berlin(12, 0));
  auto [tx, rx] = runtime::broadcast::channel<Shutdown>(1);
  auto h = start({}, std::move(rx));
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_TRUE(events::SCHEDULE_PAUSED);
  EXPECT_TRUE(events::SCHEDULE_AUDIO_PAUSED);
  EXPECT_EQ(logs->count("pausing recording"), 1U);
  h.abort();
}

TEST_F(MonitorFixture, WarnsAboutDeadRulesAtStart) {
  clock->set_system_time(berlin(12, 0));
  auto [tx, rx] = runtime::broadcast::channel<Shutdown>(1);
  auto h = start({rule(9, "09:00", "17:00"), rule(0, "17:00", "09:00"), rule(0, "11:00", "13:00")}, std::move(rx));
  EXPECT_EQ(logs->count(log::Level::warn, "schedule rule 0 never matches (day 9, 09:00\u201317:00)"), 1U)
      << logs->dump();
  EXPECT_EQ(logs->count(log::Level::warn, "schedule rule 1 never matches (day 0, 17:00\u201309:00)"), 1U);
  EXPECT_EQ(logs->count(log::Level::warn, "never matches"), 2U);
  EXPECT_FALSE(events::SCHEDULE_PAUSED);
  h.abort();
}

TEST_F(MonitorFixture, StopsOnMessageCloseOrLag) {
  enum class How { message, close, lag };
  for (How how : {How::message, How::close, How::lag}) {
    logs->clear();
    clock->set_system_time(berlin(12, 0));
    auto [tx, rx] = runtime::broadcast::channel<Shutdown>(1);
    std::optional<runtime::broadcast::Sender<Shutdown>> sender(std::move(tx));
    if (how == How::lag) {
      // Capacity 1: the second message pushes the first out before the monitor reads.
      (void)sender->send(Shutdown{});
      (void)sender->send(Shutdown{});
    }
    auto h = start({rule(0, "09:00", "18:00")}, std::move(rx), how != How::lag);
    if (how == How::message) (void)sender->send(Shutdown{});
    if (how == How::close) sender.reset();
    EXPECT_TRUE(rt->block_on(h.join()).has_value()) << static_cast<int>(how);
    EXPECT_EQ(logs->count("schedule monitor shutting down"), 1U) << static_cast<int>(how);
  }
}

}  // namespace
}  // namespace vistrel::engine::monitors
