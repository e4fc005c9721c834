#include "vistrel/engine/vision/high_fps_controller.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using namespace std::chrono_literals;

namespace {
struct Hd : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<test::LogCapture> logs = test::engine_logs();
  MeetingInProgressFlag meeting = std::make_shared<std::atomic<bool>>(false);
  void SetUp() override { log::install(logs); }
  void TearDown() override { log::install(nullptr); }
  HighFpsController make(std::optional<bool> default_mode = std::nullopt, bool detector = true) {
    return HighFpsController(10, detector ? meeting : nullptr, default_mode, clock);
  }
};
}  // namespace

TEST_F(Hd, TimerDurationsAreClampedAndIntervalRaised) {
  struct Case {
    std::uint64_t asked, got;
  } cases[] = {{5, 60}, {60, 60}, {600, 600}, {100000, 7200}};
  auto c = make();
  EXPECT_EQ(c.interval_ms(), 33u);
  for (auto k : cases) {
    auto st = c.start_timer(k.asked);
    EXPECT_TRUE(st.active);
    EXPECT_EQ(st.remaining_secs, k.got) << k.asked;
    EXPECT_EQ(st.kind, HdSessionKind::timer());
  }
}

TEST_F(Hd, MeetingBoundNeedsAMeetingInProgress) {
  auto c = make();
  auto st = c.start_meeting_bound(7);
  EXPECT_EQ(st.kind, HdSessionKind::timer());
  EXPECT_EQ(st.remaining_secs, 1800u);
  EXPECT_EQ(st.meeting_in_progress, false);
  EXPECT_NE(logs->take().back().fields.find("reason=stale-click fallback timer"), std::string::npos);
  meeting->store(true);
  st = c.start_meeting_bound(7);
  EXPECT_EQ(st.kind, HdSessionKind::meeting(7));
  EXPECT_EQ(st.remaining_secs, 14400u);
  auto nodetector = make(std::nullopt, false);
  EXPECT_EQ(nodetector.start_meeting_bound(3).kind, HdSessionKind::timer());
  EXPECT_FALSE(nodetector.current_session().meeting_in_progress.has_value());
}

TEST_F(Hd, PrewarmUpgradesKeepingStartAndEndsOnlyForItsMeeting) {
  auto c = make();
  c.start_prewarm_pending();
  clock->advance(100s);
  c.on_meeting_started(42);
  auto st = c.current_session();
  EXPECT_EQ(st.kind, HdSessionKind::meeting(42));
  EXPECT_EQ(debug_text(*st.kind), "Meeting { meeting_id: 42 }");
  EXPECT_EQ(st.elapsed_secs, 100u);
  EXPECT_EQ(st.remaining_secs, 14400u);
  c.on_meeting_ended(41);
  EXPECT_TRUE(c.current_session().active);
  c.on_meeting_ended(42);
  EXPECT_FALSE(c.current_session().active);
}

TEST_F(Hd, DefaultModeOpensMeetingSessionOnce) {
  meeting->store(true);
  auto c = make(true);
  c.on_meeting_started(9);
  EXPECT_EQ(c.current_session().kind, HdSessionKind::meeting(9));
  c.on_meeting_started(10);
  EXPECT_EQ(c.current_session().kind, HdSessionKind::meeting(9));
  auto off = make(false);
  off.on_meeting_started(9);
  EXPECT_FALSE(off.current_session().active);
}

TEST_F(Hd, ExpiryIsLazyAndLoggedOnce) {
  auto c = make();
  c.start_timer(60);
  clock->advance(59s);
  EXPECT_TRUE(c.current_session().active);
  clock->advance(1s);
  EXPECT_FALSE(c.current_session().active);
  EXPECT_FALSE(c.current_session().active);
  EXPECT_EQ(logs->count_exact("HD session auto-expired (deadline reached)"), 1u);
}

TEST_F(Hd, ExtendIsCappedAndNeedsASession) {
  auto c = make();
  EXPECT_FALSE(c.extend(100).active);
  c.start_timer(60);
  EXPECT_EQ(c.extend(10000).remaining_secs, 60u + 7200u);
  EXPECT_EQ(c.extend(10000).remaining_secs, 60u + 2 * 7200u);  // no cap on the total
  EXPECT_FALSE(c.stop().active);
  EXPECT_EQ(logs->count_exact("HD session stopped (explicit)"), 1u);
  c.stop();
  EXPECT_EQ(logs->count_exact("HD session stopped (explicit)"), 1u);
}

TEST(HdMeetingEvents, MeetingIdOnlyFromIntegers) {
  using J = nlohmann::ordered_json;
  struct Case {
    const char* json;
    std::optional<std::int64_t> id;
  } cases[] = {
      {R"({"meeting_id": 5})", 5},
      {R"({"id": 6})", 6},
      {R"({"meeting_id": 5, "id": 6})", 5},
      {R"({"meeting_id": "5"})", std::nullopt},
      {R"({"meeting_id": "5", "id": 8})", 8},
      {R"({"meeting_id": 5.5})", std::nullopt},
      {R"({"meeting_id": 18446744073709551615})", std::nullopt},
      {R"({"meeting_id": -3})", -3},
      {R"([5])", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(meeting_id_from_event(J::parse(k.json)), k.id) << k.json;
}

TEST_F(Hd, CaptureLoopViewFollowsTheStatusAndExpiry) {
  auto c = make();
  HdSessionSource& src = c;
  EXPECT_FALSE(src.hd_session().active);
  c.start_timer(60);
  auto s = src.hd_session();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.interval_ms, 33u);
  clock->advance(61s);
  EXPECT_FALSE(src.hd_session().active);
  EXPECT_FALSE(c.current_session().kind.has_value());
}
