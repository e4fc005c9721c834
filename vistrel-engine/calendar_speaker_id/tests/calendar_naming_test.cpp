// Calendar-assisted naming over a real database: the passes' scenarios, the notes, and the task
// driven by meeting events on a bus of its own.
#include "vistrel/engine/calendar_speaker_id/calendar_naming.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/eventually.hpp"

#include "audio_db.hpp"
#include "speaker_rows.hpp"

namespace vistrel::engine::calendar_speaker_id {
namespace {

using db::test::AudioDb;
using db::test::insert_speaker;
using db::test::insert_transcriptions;

constexpr std::int64_t kT0 = 1'700'000'000;

struct Voice {
  std::optional<std::string> name;
  int input = 0;   // transcriptions on the microphone in the window
  int output = 0;  // on system audio
  std::optional<std::string> metadata = std::nullopt;
};

class CalendarNaming : public ::testing::Test {
 protected:
  std::int64_t voice(const Voice& v) {
    const auto id = insert_speaker(a_.raw(), {.name = v.name, .metadata = v.metadata});
    if (v.input) insert_transcriptions(a_.raw(), id, v.input, true, kT0 + 10 * id, fmt::format("/d/in{}.mp4", id));
    if (v.output) insert_transcriptions(a_.raw(), id, v.output, false, kT0 + 10 * id, fmt::format("/d/out{}.mp4", id));
    return id;
  }
  std::string name_of(std::int64_t id) {
    return a_.value<std::string>(fmt::format("SELECT COALESCE(name, '') FROM speakers WHERE id = {}", id));
  }
  TrackedMeeting meeting(std::vector<std::string> attendees, std::optional<std::string> title = std::nullopt) {
    TrackedMeeting m;
    m.attendees = std::move(attendees);
    m.title = std::move(title);
    m.window_start = db::UtcTime(std::chrono::seconds(kT0 - 5));
    return m;
  }
  void pass(TrackedMeeting& m, std::optional<std::string> user) {
    a_.run(calendar_naming_pass(a_.db(), m, user, db::UtcTime(std::chrono::seconds(kT0 + 5000))));
  }
  AudioDb a_;
};

TEST_F(CalendarNaming, OwnVoiceNeedsThreeTranscriptionsAndOneDeviceKind) {
  const auto me = voice({.input = 5});
  const auto quiet = voice({.input = 2});
  auto m = meeting({"Ann Lee", "Bo Ray"});
  pass(m, "Ann Lee");
  EXPECT_EQ(name_of(me), "Ann Lee");
  EXPECT_EQ(name_of(quiet), "");
  EXPECT_TRUE(m.named.contains(me));

  AudioDb other;
  const auto id = insert_speaker(other.raw(), {});
  insert_transcriptions(other.raw(), id, 5, true, kT0, "/d/a.mp4");
  insert_transcriptions(other.raw(), id, 5, false, kT0 + 100, "/d/b.mp4");  // heard on both
  auto m2 = meeting({"Ann Lee", "Bo Ray"});
  other.run(
      calendar_naming_pass(other.db(), m2, std::string("Ann Lee"), db::UtcTime(std::chrono::seconds(kT0 + 5000))));
  EXPECT_EQ(other.value<std::string>(fmt::format("SELECT COALESCE(name, '') FROM speakers WHERE id = {}", id)), "");
}

TEST_F(CalendarNaming, OneToOneNamesTheOtherAttendee) {
  const auto remote = voice({.output = 3});
  auto m = meeting({"Ann Lee", "bob.kim@example.com"});
  pass(m, "Ann Lee");
  EXPECT_EQ(name_of(remote), "bob.kim@example.com");
}

TEST_F(CalendarNaming, TwoAttendeesMatchingTheUserNameNoOne) {
  const auto remote = voice({.output = 3});
  auto m = meeting({"Ann Lee", "ann.lee@example.com"});
  pass(m, "Ann Lee");
  EXPECT_EQ(name_of(remote), "");
}

TEST_F(CalendarNaming, EliminationNeedsEnoughTranscriptionsOfTheKnownNames) {
  voice({.name = "Ann Lee", .input = 4});
  const auto bo = voice({.name = "Bo", .output = 6});
  const auto unknown = voice({.output = 3});
  auto m = meeting({"Ann Lee", "Bo Ray", "Cy Ode"});
  pass(m, std::nullopt);  // no user name: only elimination and notes
  EXPECT_EQ(name_of(unknown), "Cy Ode");

  a_.exec(fmt::format("UPDATE speakers SET name = '' WHERE id = {}", unknown));
  a_.exec(
      fmt::format("DELETE FROM audio_transcriptions WHERE speaker_id = {} AND id NOT IN (SELECT id FROM "
                  "audio_transcriptions WHERE speaker_id = {} LIMIT 2)",
                  bo, bo));
  auto again = meeting({"Ann Lee", "Bo Ray", "Cy Ode"});
  pass(again, std::nullopt);
  EXPECT_EQ(name_of(unknown), "");
}

TEST_F(CalendarNaming, NotesNameTheMeetingAndKeepOtherMetadata) {
  const auto a = voice({.output = 3, .metadata = R"({"audio_samples":["s1"],"last_meeting":"old"})"});
  const auto b = voice({.output = 4});
  auto m = meeting({"a", "b", "c"}, "Planning");
  pass(m, "Zed");
  for (auto id : {a, b}) {
    EXPECT_EQ(a_.value<std::string>(fmt::format("SELECT json_extract(metadata, '$.last_meeting') FROM speakers WHERE "
                                                "id = {}",
                                                id)),
              "Planning; attendees: a, b, c");
  }
  EXPECT_EQ(a_.value<std::string>(
                fmt::format("SELECT json_extract(metadata, '$.audio_samples[0]') FROM speakers WHERE id = {}", a)),
            "s1");
  auto untitled = meeting({"a", "b", "c"});
  pass(untitled, "Zed");
  EXPECT_EQ(a_.value<std::string>(
                fmt::format("SELECT json_extract(metadata, '$.last_meeting') FROM speakers WHERE id = {}", b)),
            "unknown meeting; attendees: a, b, c");
}

TEST(CalendarNamingTask, FollowsMeetingEventsOnTheBus) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  clock->set_system_time(runtime::SystemTime(std::chrono::seconds(kT0)));
  AudioDb a(clock);
  events::EventManager bus(a.rt().rt().handle());
  const auto me = insert_speaker(a.raw(), {});
  auto name = [&] {
    return a.value<std::string>(fmt::format("SELECT COALESCE(name, '') FROM speakers WHERE id = {}", me));
  };
  auto task = runtime::spawn(
      a.rt().rt().handle(), "calendar-naming",
      calendar_speaker_identification(
          std::shared_ptr<db::DatabaseManager>(&a.db(), [](db::DatabaseManager*) {}), std::string("Ann Lee"),
          [&bus](const std::string& n) { return bus.subscribe<events::MeetingEventData>(n); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Data that does not decode (no timestamp) and a start with one attendee start nothing.
  (void)bus.send("meeting_started", nlohmann::json{{"meeting_id", 1}, {"app", "zoom"}});
  (void)bus.send("meeting_started", events::MeetingEventData{"zoom", "2026-01-01T00:00:00Z", "T", {{"Ann Lee"}}});
  (void)bus.send("meeting_started",
                 events::MeetingEventData{"zoom", "2026-01-01T00:00:00Z", "T", {{"Ann Lee", "Bo Ray"}}});
  // The first pass runs at once; the voice is heard after it.
  ASSERT_TRUE(clock->wait_for_timers(1));
  insert_transcriptions(a.raw(), me, 4, true, kT0 + 1, "/d/me.mp4");
  clock->set_system_time(runtime::SystemTime(std::chrono::seconds(kT0 + 31)));
  clock->advance(std::chrono::seconds(31));
  EXPECT_TRUE(vistrel::testing::eventually([&] { return name() == "Ann Lee"; })) << name();
  task.abort();
  (void)a.run(task.join());
}

}  // namespace
}  // namespace vistrel::engine::calendar_speaker_id
