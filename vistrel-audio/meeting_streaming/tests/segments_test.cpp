// Final live segments into meeting_transcript_segments: idempotent, trimmed, retried only while
// the error may pass.
#include "vistrel/audio/meeting_streaming/segments.hpp"

#include <gtest/gtest.h>

#include "live_support.hpp"

namespace vistrel::audio::meeting_streaming::test {
namespace {

MeetingTranscriptFinal final_of(std::int64_t meeting, std::string item, std::string type, std::string text) {
  MeetingTranscriptFinal f;
  f.meeting_id = meeting;
  f.provider = "deepgram-live";
  f.model = "nova-3";
  f.item_id = std::move(item);
  f.device_name = "Desk Mic";
  f.device_type = std::move(type);
  f.transcript = std::move(text);
  f.captured_at = db::test::at_utc("2024-05-01T12:00:01.250Z");
  return f;
}

TEST(LiveSegments, StoredOnceTrimmedAndPerDeviceType) {
  db::test::MeetingDb m;
  auto logs = db::test::capture_logs();
  const auto id = m.meeting("2024-05-01T11:59:00+00:00", std::nullopt);
  auto first = m.run(insert_meeting_transcript_segment(m.db(), final_of(id, "deepgram:0:1", "input", "  hello  \n")));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_GT(*first, 0);
  EXPECT_EQ(*m.run(insert_meeting_transcript_segment(m.db(), final_of(id, "deepgram:0:1", "input", "hello again"))), 0)
      << "the same key again is ignored";
  EXPECT_EQ(*m.run(insert_meeting_transcript_segment(m.db(), final_of(id, "deepgram:0:2", "input", " \t\n"))), 0);
  EXPECT_GT(*m.run(insert_meeting_transcript_segment(m.db(), final_of(id, "deepgram:0:1", "output", "hi"))), 0);

  EXPECT_EQ(m.value("SELECT COUNT(*) FROM meeting_transcript_segments"), 2);
  EXPECT_EQ(m.value<std::string>("SELECT transcript FROM meeting_transcript_segments WHERE device_type = 'input'"),
            "hello");
  EXPECT_EQ(m.value<std::string>("SELECT captured_at FROM meeting_transcript_segments WHERE device_type = 'input'"),
            "2024-05-01T12:00:01.250+00:00");

  // Through the retrying task: a repeat and a blank change nothing and log nothing.
  logs->take();
  m.run(persist_live_final(m.shared(), final_of(id, "deepgram:0:1", "input", "hello")));
  m.run(persist_live_final(m.shared(), final_of(id, "deepgram:0:9", "input", "   ")));
  EXPECT_EQ(m.value("SELECT COUNT(*) FROM meeting_transcript_segments"), 2);
  EXPECT_EQ(logs->count("meeting streaming: "), 0u) << logs->dump();
  m.run(persist_live_final(m.shared(), final_of(id, "deepgram:0:3", "input", "third")));
  EXPECT_EQ(logs->count("meeting streaming: persisted live final (meeting_id="), 1u);
  vistrel::log::install(nullptr);
}

TEST(LiveSegments, PassingErrorsRetryEveryFiveSecondsThenGiveUp) {
  db::test::MeetingDb m;
  auto logs = db::test::capture_logs();
  const auto id = m.meeting("2024-05-01T11:59:00+00:00", std::nullopt);
  ASSERT_TRUE(m.run(m.db().suspend()));
  auto task = m.rt().rt().spawn("persist", persist_live_final(m.shared(), final_of(id, "deepgram:0:1", "input", "x")));
  for (int wait = 1; wait <= kPersistAttempts - 1; ++wait) {
    ASSERT_TRUE(eventually([&] {
      return logs->count("live final persistence retry") == static_cast<std::size_t>(wait);
    })) << "wait "
        << wait;
    m.clock().advance(std::chrono::seconds(4));
    EXPECT_FALSE(
        eventually([&] { return logs->count("live final persistence retry") > static_cast<std::size_t>(wait); },
                   std::chrono::milliseconds(wait == 1 ? 100 : 0)))
        << "no attempt before 5 s";
    m.clock().advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(logs->count(vistrel::log::Level::warn, "meeting streaming: failed to persist live final"), 1u);
  EXPECT_EQ(logs->count("retry 17/18"), 1u);
  EXPECT_EQ(logs->count("retry 18/18"), 0u);
  vistrel::log::install(nullptr);
}

TEST(LiveSegments, ASuspendedDatabaseIsWaitedForAndADeletedMeetingIsNot) {
  db::test::MeetingDb m;
  auto logs = db::test::capture_logs();
  const auto id = m.meeting("2024-05-01T11:59:00+00:00", std::nullopt);
  ASSERT_TRUE(m.run(m.db().suspend()));
  auto task = m.rt().rt().spawn("persist", persist_live_final(m.shared(), final_of(id, "deepgram:0:1", "input", "x")));
  ASSERT_TRUE(eventually([&] { return logs->count("live final persistence retry 1/18") == 1; }));
  ASSERT_TRUE(m.run(m.db().resume()));
  m.clock().advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(m.value("SELECT COUNT(*) FROM meeting_transcript_segments"), 1);

  // No meeting 999: the foreign key refuses at once, one warning, no retry.
  logs->take();
  m.run(persist_live_final(m.shared(), final_of(999, "deepgram:0:1", "input", "x")));
  EXPECT_EQ(logs->count("live final persistence retry"), 0u);
  EXPECT_EQ(logs->count(vistrel::log::Level::warn, "meeting streaming: failed to persist live final (meeting_id=999"),
            1u);
  vistrel::log::install(nullptr);
}

}  // namespace
}  // namespace vistrel::audio::meeting_streaming::test
