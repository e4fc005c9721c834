// The detector's table operations: guarded reads, the detected insert and its announcement,
// ends, note enrichment and recent output audio, on a migrated database and a virtual clock.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/pii_removal.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/meetings.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/db/testing/meeting_fixture.hpp"
#include "vistrel/engine/meetings/meetings.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/events/meeting_event.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"

namespace vistrel::engine::meetings {
namespace {

namespace asio = boost::asio;
using db::test::MeetingDb;
using vistrel::testing::IsOk;
using vistrel::testing::ScopedLogCapture;
using Json = nlohmann::ordered_json;

// ---- guarded reads ----

enum class Outcome { ok, fatal, unable_to_open, constraint, no_connection };

db::ReadAttempt<std::optional<db::MeetingRecord>> attempt_of(Outcome o) {
  db::ReadAttempt<std::optional<db::MeetingRecord>> a;
  a.acquired = o != Outcome::no_connection;
  switch (o) {
    case Outcome::ok:
      a.result = std::optional<db::MeetingRecord>{};
      break;
    case Outcome::fatal:
      a.result = std::unexpected(db::DbError::database(11, "database disk image is malformed"));
      break;
    case Outcome::unable_to_open:
      a.result = std::unexpected(db::DbError::database(14, "unable to open database file"));
      break;
    case Outcome::constraint:
      a.result = std::unexpected(db::DbError::database(19, "UNIQUE constraint failed: meetings.id"));
      break;
    case Outcome::no_connection:
      a.result = std::unexpected(db::DbError::pool_timed_out());
      break;
  }
  return a;
}

TEST(MeetingStore, GuardedReadsRetryOnlyBrokenConnectionsWithGrowingWaits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* op;
    std::vector<Outcome> script;
    bool ok;
    std::vector<std::chrono::milliseconds> waits;  // between the attempts
    std::vector<std::string> warned;               // "attempt n/3"
  };
  const std::vector<Case> cases = {
      {"get_most_recent_active_meeting",
       {Outcome::fatal, Outcome::fatal, Outcome::ok},
       true,
       {50ms, 100ms},
       {"1/3", "2/3"}},
      {"get_active_meeting_by_id",
       {Outcome::unable_to_open, Outcome::fatal, Outcome::fatal},
       false,
       {50ms, 100ms},
       {"1/3", "2/3", "3/3"}},
      {"list_meetings", {Outcome::constraint}, false, {}, {}},
      {"get_most_recent_active_meeting", {Outcome::no_connection}, false, {}, {}},
      {"list_meetings", {Outcome::fatal, Outcome::no_connection}, false, {50ms}, {"1/3"}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    db::test::TestRuntime rt(clock);
    ScopedLogCapture logs;
    std::vector<runtime::Instant> at;
    std::size_t next = 0;
    std::function<asio::awaitable<db::ReadAttempt<std::optional<db::MeetingRecord>>>(int)> attempt =
        [&](int) -> asio::awaitable<db::ReadAttempt<std::optional<db::MeetingRecord>>> {
      return [](std::vector<runtime::Instant>* times,
                Outcome o) -> asio::awaitable<db::ReadAttempt<std::optional<db::MeetingRecord>>> {
        times->push_back(co_await runtime::now());
        co_return attempt_of(o);
      }(&at, c.script.at(next++));
    };
    std::thread driver([&] {
      for (auto w : c.waits) {
        clock->wait_for_timers(1);
        clock->advance(w);
      }
    });
    auto r = rt.run(db::read_meeting_with_retry<std::optional<db::MeetingRecord>>(c.op, attempt));
    driver.join();
    EXPECT_EQ(r.has_value(), c.ok) << c.op;
    ASSERT_EQ(at.size(), c.script.size()) << c.op;
    for (std::size_t i = 0; i < c.waits.size(); ++i) EXPECT_EQ(at[i + 1] - at[i], c.waits[i]) << c.op;
    auto warnings = logs->find(log::Level::warn, fmt::format("db: {} read connection error (attempt ", c.op));
    ASSERT_EQ(warnings.size(), c.warned.size()) << c.op;
    for (std::size_t i = 0; i < c.warned.size(); ++i) {
      EXPECT_THAT(warnings[i].text(), ::testing::HasSubstr("(attempt " + c.warned[i] + "), detaching connection: "));
    }
  }
}

TEST(MeetingStore, TheOpenMeetingReadsYieldNothingRatherThanAnError) {
  MeetingDb m;
  auto none = m.run(m.db().get_most_recent_active_meeting());
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);
  m.meeting("2024-05-01T09:00:00+00:00", "2024-05-01T09:30:00+00:00", "zoom", "ui_scan", std::nullopt, std::nullopt,
            std::nullopt, 40);
  m.meeting("2024-05-01T10:00:00+00:00", std::nullopt, "teams", "ui_scan", std::nullopt, std::nullopt, std::nullopt,
            41);
  auto open = m.run(m.db().get_most_recent_active_meeting());
  ASSERT_THAT(open, IsOk());
  ASSERT_TRUE(*open);
  EXPECT_EQ((*open)->id, 41);
  EXPECT_EQ((*open)->meeting_app, "teams");
  auto by_id = m.run(m.db().get_active_meeting_by_id(41));
  ASSERT_THAT(by_id, IsOk());
  EXPECT_TRUE(*by_id);
  auto ended = m.run(m.db().get_active_meeting_by_id(40));
  ASSERT_THAT(ended, IsOk());
  EXPECT_FALSE(*ended);
}

// ---- the detected insert ----

TEST(MeetingStore, ADetectedMeetingIsStoredAndAnnouncedAndASecondOpenOneIsRefused) {
  MeetingDb m("2024-05-01T10:00:00.250Z");
  auto started = events::subscribe_to_event("meeting_started");
  ScopedLogCapture logs;
  const std::int64_t id = m.run(insert_detected_meeting(m.shared(), "zoom", std::nullopt, std::string("Ana, Bo")));
  ASSERT_GT(id, 0);
  auto row = m.row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->meeting_start, "2024-05-01T10:00:00.250+00:00");
  EXPECT_EQ(row->meeting_end, std::nullopt);
  EXPECT_EQ(row->detection_source, "ui_scan");
  EXPECT_EQ(row->attendees, "Ana, Bo");
  auto ev = started.try_next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data.dump(), fmt::format(R"({{"app":"zoom","detection_source":"ui_scan","meeting_id":{},)"
                                         R"("timestamp":"2024-05-01T10:00:00.250+00:00","title":null}})",
                                         id));
  EXPECT_EQ(logs->count(log::Level::info, fmt::format("meeting v2: meeting started (id={}, app=zoom, title=None)", id)),
            1u);

  // The single-open index refuses the second: -1, an error line naming it, no announcement.
  EXPECT_EQ(m.run(insert_detected_meeting(m.shared(), "teams", std::string("Sync"), std::nullopt)), -1);
  EXPECT_FALSE(started.try_next());
  auto refused = logs->find(log::Level::error, "meeting v2: failed to insert meeting: ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_THAT(refused[0].text(), ::testing::HasSubstr("idx_meetings_single_open"));
  EXPECT_EQ(m.value("SELECT COUNT(*) FROM meetings"), 1);

  // With a calendar match the announcement carries it.
  ASSERT_THAT(m.run(m.db().end_meeting(id, "2024-05-01T10:30:00Z", std::nullopt)), IsOk());
  const std::int64_t next = m.run(insert_detected_meeting(m.shared(), "teams", std::string("Sync \"q\""), std::nullopt,
                                                          CalendarMatch("Weekly sync", {"ana@x", "bo@x"})));
  ASSERT_GT(next, id);
  ev = started.try_next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data["calendar_title"], "Weekly sync");
  EXPECT_EQ(ev->data["calendar_attendees"], Json::array({"ana@x", "bo@x"}));
  EXPECT_EQ(ev->data["title"], "Sync \"q\"");
  EXPECT_EQ(
      logs->count(fmt::format(R"(meeting v2: meeting started (id={}, app=teams, title=Some("Sync \"q\"")))", next)),
      1u);
}

TEST(MeetingStore, LifecyclePayloadsHaveOneShape) {
  db::MeetingRecord m;
  m.id = 12;
  m.meeting_app = "Zoom";
  m.title = "Plan";
  const auto at = db::test::at_utc("2024-05-01T10:00:00Z");
  EXPECT_EQ(Json(lifecycle_payload(LifecycleAnnouncement::started(m, "manual", at))).dump(),
            R"({"app":"Zoom","detection_source":"manual","meeting_id":12,"timestamp":"2024-05-01T10:00:00+00:00",)"
            R"("title":"Plan"})");
  EXPECT_EQ(Json(lifecycle_payload(LifecycleAnnouncement::ended(12, "Zoom", at))).dump(),
            R"({"app":"Zoom","meeting_id":12,"timestamp":"2024-05-01T10:00:00+00:00"})");
  EXPECT_EQ(lifecycle_event_name(Lifecycle::ended), "meeting_ended");
  // What the speaker tasks read decodes from both.
  auto ended = events::subscribe_to_event<events::MeetingEventData>("meeting_ended");
  EXPECT_TRUE(publish_lifecycle(LifecycleAnnouncement::ended(12, "Zoom", at)));
  auto got = ended.try_next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.app, "Zoom");
  EXPECT_EQ(got->data.timestamp, "2024-05-01T10:00:00+00:00");
}

// ---- ends and notes ----

TEST(MeetingStore, EndTimesAreNormalisedAndReasonsStored) {
  struct Case {
    const char* end;
    std::optional<std::string> reason;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:30:00.250Z", "explicit_stop", "2024-05-01T10:30:00.250+00:00"},
      {"2024-05-01T10:30:00.000Z", std::nullopt, "2024-05-01T10:30:00+00:00"},
      {"2024-05-01T12:30:00+02:00", "auto_end", "2024-05-01T10:30:00+00:00"},
      {"whenever", "shutdown", "whenever"},
  };
  MeetingDb m;
  for (const auto& c : cases) {
    const auto id = m.meeting("2024-05-01T10:00:00+00:00", std::nullopt);
    ASSERT_THAT(m.run(m.db().end_meeting(id, c.end, c.reason)), IsOk()) << c.end;
    EXPECT_EQ(m.row(id)->meeting_end, c.stored) << c.end;
    EXPECT_EQ(m.end_reason(id), c.reason) << c.end;
  }
  EXPECT_THAT(m.run(m.db().end_meeting(999, "2024-05-01T10:30:00Z", std::nullopt)), IsOk());
}

struct Typed {
  std::string at;
  std::string text;
  std::string type = "text";
};

std::string typed_events_sql(const std::vector<Typed>& events) {
  std::string sql;
  for (const auto& e : events) {
    sql += fmt::format("INSERT INTO ui_events (timestamp, event_type, text_content) VALUES ('{}', '{}', {});\n", e.at,
                       e.type, db::test::sql_text(e.text));
  }
  return sql;
}

TEST(MeetingStore, NoteEnrichmentAppendsWhatWasTypedAndEdited) {
  const std::string typed = "## typed during meeting\n\n";
  const std::string files = "## files edited during meeting\n\n";
  const std::string card_a = "card 4111 1111", card_b = " 1111 1111 thanks";
  // The pass masks the number only when it sees it whole.
  ASSERT_EQ(core::pii_removal::remove_passwords(card_a), card_a);
  ASSERT_EQ(core::pii_removal::remove_passwords(card_b), card_b);
  ASSERT_NE(core::pii_removal::remove_passwords(card_a + card_b), card_a + card_b);
  std::string many_paths_sql, many_paths_note;
  for (int i = 200; i >= 0; --i) {
    many_paths_sql += fmt::format(
        "INSERT INTO frames (timestamp, offset_index, device_name, document_path) VALUES "
        "('2024-05-01T10:10:00+00:00', 0, 'm', '/d/{:03}');\n",
        i);
  }
  for (int i = 0; i < 200; ++i) many_paths_note += fmt::format("{}- /d/{:03}", i ? "\n" : "", i);
  std::string euros;
  for (int i = 0; i < 4000; ++i) euros += "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::vector<Typed> events;
    std::string extra_sql;
    std::optional<std::string> note;
    bool pii;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing to add leaves NULL",
       {{"2024-05-01T10:05:00+00:00", "x", "click"}},
       "",
       std::nullopt,
       false,
       std::nullopt},
      {"typed text joined in time order and trimmed",
       {{"2024-05-01T10:06:00+00:00", "world \n"},
        {"2024-05-01T10:05:00+00:00", "  hello "},
        {"2024-05-01T09:59:59+00:00", "before"},
        {"2024-05-01T11:00:00+00:00", "!"}},
       "",
       std::nullopt,
       false,
       typed + "hello world \n!"},
      {"6000 characters are cut to 5000",
       {{"2024-05-01T10:05:00+00:00", std::string(6000, 'a')}},
       "",
       std::nullopt,
       false,
       typed + std::string(5000, 'a') + "\xE2\x80\xA6 (truncated)"},
      {"4000 three-byte characters stay whole",
       {{"2024-05-01T10:05:00+00:00", euros}},
       "",
       std::nullopt,
       false,
       typed + euros},
      {"201 paths list the first 200", {}, many_paths_sql, std::nullopt, false, files + many_paths_note},
      {"an old note keeps its text",
       {{"2024-05-01T10:05:00+00:00", "hi"}},
       "",
       "agenda",
       false,
       "agenda\n\n" + typed + "hi"},
      {"an empty note is replaced", {{"2024-05-01T10:05:00+00:00", "hi"}}, "", "", false, typed + "hi"},
      {"both sections, typed first",
       {{"2024-05-01T10:05:00+00:00", "hi"}},
       "INSERT INTO frames (timestamp, offset_index, device_name, document_path) VALUES "
       "('2024-05-01T10:20:00+00:00', 0, 'm', '/doc.txt'), ('2024-05-01T12:00:00+00:00', 0, 'm', '/later.txt');",
       std::nullopt,
       false,
       typed + "hi\n\n" + files + "- /doc.txt"},
      {"a card typed in two events is masked with PII removal on",
       {{"2024-05-01T10:05:00+00:00", card_a}, {"2024-05-01T10:05:01+00:00", card_b}},
       "",
       std::nullopt,
       true,
       typed + core::pii_removal::remove_passwords(card_a + card_b)},
      {"and kept with it off",
       {{"2024-05-01T10:05:00+00:00", card_a}, {"2024-05-01T10:05:01+00:00", card_b}},
       "",
       std::nullopt,
       false,
       typed + card_a + card_b},
  };
  for (const auto& c : cases) {
    MeetingDb m;
    const auto id =
        m.meeting("2024-05-01T10:00:00+00:00", std::nullopt, "zoom", "ui_scan", std::nullopt, std::nullopt, c.note);
    m.sql(typed_events_sql(c.events) + c.extra_sql);
    auto r = m.run(end_meeting_with_note(m.shared(), id, "2024-05-01T11:00:00Z", std::nullopt, true, c.pii));
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(m.row(id)->note, c.expected) << c.name;
    EXPECT_EQ(m.row(id)->meeting_end, "2024-05-01T11:00:00+00:00") << c.name;
  }
}

TEST(MeetingStore, EnrichmentOnlyWhenAskedAndOnlyAfterASuccessfulEnd) {
  MeetingDb m;
  const auto id = m.meeting("2024-05-01T10:00:00+00:00", std::nullopt);
  m.sql(typed_events_sql({{"2024-05-01T10:05:00+00:00", "typed"}}));
  ASSERT_THAT(m.run(end_meeting_with_note(m.shared(), id, "2024-05-01T11:00:00Z", "auto_end", false, false)), IsOk());
  EXPECT_EQ(m.row(id)->note, std::nullopt);
  EXPECT_EQ(m.end_reason(id), "auto_end");
  m.run(m.db().close());
  auto closed = m.run(end_meeting_with_note(m.shared(), id, "2024-05-01T11:00:00Z", std::nullopt, true, false));
  EXPECT_FALSE(closed);
  EXPECT_EQ(m.row(id)->note, std::nullopt);
}

// ---- recent output audio ----

TEST(MeetingStore, RecentOutputAudioWithinTheWindow) {
  struct Case {
    const char* name;
    const char* sql;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nothing", "", false},
      {"an (OUTPUT) chunk 10 s ago",
       "INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a/Speakers (OUTPUT).mp4', "
       "'2024-05-01T11:59:50+00:00')",
       true},
      {"an output chunk on the bound",
       "INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a/s (output).mp4', '2024-05-01T11:59:30+00:00')",
       true},
      {"an input chunk now",
       "INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a/mic (input).mp4', '2024-05-01T12:00:00+00:00')",
       false},
      {"an output transcription 31 s old",
       "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, is_input_device) "
       "VALUES (1, 0, '2024-05-01T11:59:29+00:00', 'x', 0)",
       false},
      {"an output transcription 29 s old",
       "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, is_input_device) "
       "VALUES (1, 0, '2024-05-01T11:59:31+00:00', 'x', 0)",
       true},
      {"an input transcription now",
       "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, is_input_device) "
       "VALUES (1, 0, '2024-05-01T12:00:00+00:00', 'x', 1)",
       false},
  };
  for (const auto& c : cases) {
    MeetingDb m("2024-05-01T12:00:00.900Z");
    // An old input chunk the transcriptions hang on.
    m.sql(
        "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/mic (input).mp4', "
        "'2024-04-01T00:00:00+00:00')");
    if (*c.sql) m.sql(c.sql);
    auto r = m.run(m.db().has_recent_output_audio(30));
    ASSERT_THAT(r, IsOk()) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vistrel::engine::meetings
