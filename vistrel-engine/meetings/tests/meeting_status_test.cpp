// The meeting status from the manual slot and the table, its publication and its loaders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/testing/meeting_fixture.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/meetings/meetings.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/meeting_state.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::engine::meetings {
namespace {

using db::test::MeetingDb;
using vistrel::testing::ScopedLogCapture;

constexpr const char* kIdle =
    R"({"active":false,"manual":false,"manualActive":false,"activeMeetingId":null,"stoppableMeetingId":null,)"
    R"("meetingApp":null,"detectionSource":null})";

std::string status_text(const std::expected<api::MeetingStatusResponse, std::string>& s) {
  return s ? api::meeting_status_to_json(*s) : "error: " + s.error();
}

TEST(MeetingStatus, FromTheSlotAndTheTable) {
  struct Meeting {
    std::int64_t id;
    bool open;
    const char* app;
    const char* source;
  };
  struct Case {
    const char* name;
    std::optional<std::int64_t> slot;
    std::vector<Meeting> meetings;
    std::string status;
    std::optional<std::int64_t> slot_after;
  };
  const std::vector<Case> cases = {
      {"empty slot, nothing open", std::nullopt, {}, kIdle, std::nullopt},
      {"empty slot, a detected meeting open",
       std::nullopt,
       {{41, true, "zoom", "ui_scan"}},
       R"({"active":true,"manual":false,"manualActive":false,"activeMeetingId":41,"stoppableMeetingId":41,)"
       R"("meetingApp":"zoom","detectionSource":"ui_scan"})",
       std::nullopt},
      {"the slot's meeting open",
       42,
       {{42, true, "manual", "manual"}},
       R"({"active":true,"manual":true,"manualActive":true,"activeMeetingId":42,"stoppableMeetingId":42,)"
       R"("meetingApp":"manual","detectionSource":"manual"})",
       42},
      {"the slot's meeting ended, another open",
       42,
       {{42, false, "manual", "manual"}, {43, true, "teams", "split"}},
       R"({"active":true,"manual":false,"manualActive":false,"activeMeetingId":43,"stoppableMeetingId":43,)"
       R"("meetingApp":"teams","detectionSource":"split"})",
       std::nullopt},
      {"the slot's meeting deleted, nothing open", 42, {}, kIdle, std::nullopt},
  };
  for (const auto& c : cases) {
    MeetingDb m;
    for (const auto& mt : c.meetings) {
      m.meeting("2024-05-01T10:00:00+00:00",
                mt.open ? std::nullopt : std::optional<std::string>("2024-05-01T10:30:00+00:00"), mt.app, mt.source,
                std::nullopt, std::nullopt, std::nullopt, mt.id);
    }
    auto slot = std::make_shared<MeetingStateSlot>();
    if (c.slot) slot->write(*c.slot);
    EXPECT_EQ(status_text(m.run(compute_meeting_status(m.shared(), slot))), c.status) << c.name;
    EXPECT_EQ(slot->read(), c.slot_after) << c.name;
  }
}

TEST(MeetingStatus, AStartBetweenTheChecksKeepsItsId) {
  MeetingDb m;
  m.meeting("2024-05-01T10:00:00+00:00", "2024-05-01T10:30:00+00:00", "manual", "manual", std::nullopt, std::nullopt,
            std::nullopt, 42);
  m.meeting("2024-05-01T11:00:00+00:00", std::nullopt, "manual", "manual", std::nullopt, std::nullopt, std::nullopt,
            44);
  auto slot = std::make_shared<MeetingStateSlot>();
  slot->write(42);
  auto status = m.run(compute_meeting_status(m.shared(), slot, [&] { slot->write(44); }));
  ASSERT_TRUE(status);
  EXPECT_EQ(slot->read(), 44);
  EXPECT_EQ(status->active_meeting_id, 44);
}

TEST(MeetingStatus, APublishedStatusIsLoggedAndCarriesTheSevenKeys) {
  auto changed = events::subscribe_to_event("meeting_status_changed");
  ScopedLogCapture logs;
  api::MeetingStatusResponse s;
  s.active = true;
  s.active_meeting_id = 12;
  s.stoppable_meeting_id = 12;
  s.meeting_app = "zoom";
  s.detection_source = "ui_scan";
  publish_meeting_status(s);
  publish_meeting_status(api::MeetingStatusResponse{});
  EXPECT_EQ(logs->count(log::Level::info,
                        R"(meeting_status_changed: active=true, manual=false, active_id=Some(12), app=Some("zoom"), )"
                        R"(source=Some("ui_scan"))"),
            1u);
  EXPECT_EQ(logs->count(log::Level::info,
                        "meeting_status_changed: active=false, manual=false, active_id=None, app=None, source=None"),
            1u);
  EXPECT_EQ(logs->count(log::Level::warn, "meeting_status_changed"), 0u);
  auto first = changed.try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.dump(),
            R"({"active":true,"activeMeetingId":12,"detectionSource":"ui_scan","manual":false,"manualActive":false,)"
            R"("meetingApp":"zoom","stoppableMeetingId":12})");
  // What /ws/meeting-status reads back.
  auto back = api::read_meeting_status(first->data.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(api::meeting_status_to_json(*back), api::meeting_status_to_json(s));
  auto second = changed.try_next();
  ASSERT_TRUE(second);
  EXPECT_EQ(api::meeting_status_to_json(*api::read_meeting_status(second->data.dump())), kIdle);
}

TEST(MeetingStatus, TheServerStateHasASlotAndItsLoadersAnswerFailuresWith500) {
  MeetingDb m;
  m.meeting("2024-05-01T10:00:00+00:00", std::nullopt, "zoom", "ui_scan", std::nullopt, std::nullopt, std::nullopt, 7);
  server::ApiServer server;
  server.db = m.shared();
  auto state = server::make_app_state(server, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(state->meeting_state);
  auto given = std::make_shared<MeetingStateSlot>();
  server.meeting_state = given;
  EXPECT_EQ(server::make_app_state(server, nullptr, nullptr, nullptr, nullptr)->meeting_state, given);

  state->meeting_state->write(7);
  auto loaded = m.run(load_meeting_status(state));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->manual);
  auto streamed = m.run(meeting_status_source(state));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(api::meeting_status_to_json(*streamed), api::meeting_status_to_json(*loaded));

  m.run(m.db().close());
  auto failed = m.run(load_meeting_status(state));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(failed.error().body.dump(), R"({"error":"attempted to acquire a connection on a closed pool"})");
  EXPECT_EQ(state->meeting_state->read(), 7);  // a failed read leaves the slot alone
  EXPECT_FALSE(m.run(meeting_status_source(state)));
}

}  // namespace
}  // namespace vistrel::engine::meetings
