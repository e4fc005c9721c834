// The meetings table's list, transcript, merge and split on a migrated database and a virtual
// clock.
#include "vistrel/db/meetings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/testing/meeting_fixture.hpp"
#include "vistrel/testing/matchers.hpp"

namespace vistrel::db {
namespace {

using test::at_utc;
using test::MeetingDb;
using vistrel::testing::HasErrorKind;
using vistrel::testing::IsOk;

std::vector<std::int64_t> ids_of(const std::vector<MeetingRecord>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// ---- list ----

class MeetingList : public ::testing::Test {
 protected:
  void SetUp() override {
    m.meeting("2024-05-01T09:00:00+00:00", "2024-05-01T09:30:00+00:00", "zoom", "ui_scan", "Weekly", "Bob, ALICE",
              std::nullopt, 1);
    m.meeting("2024-05-01T08:00:00+00:00", "2024-05-01T08:10:00+00:00", "teams", "ui_scan", "abc review", std::nullopt,
              "notes", 2);
    m.meeting("2024-05-01T07:00:00+00:00", "2024-05-01T07:10:00+00:00", "zoom", "manual", "\xC3\x89lan", std::nullopt,
              std::nullopt, 3);
    m.meeting("2024-05-01T06:00:00+00:00", "2024-05-01T06:10:00+00:00", "zoom", "manual", std::nullopt, std::nullopt,
              std::nullopt, 4);
    m.meeting("2024-04-28T06:00:00+00:00", "2024-04-28T06:10:00+00:00", "zoom", "app", "old", std::nullopt,
              std::nullopt, 5);
  }
  std::vector<std::int64_t> list(MeetingListFilter f) {
    auto r = m.run(m.db().list_meetings(std::move(f)));
    EXPECT_THAT(r, IsOk());
    return r ? ids_of(*r) : std::vector<std::int64_t>{};
  }
  MeetingDb m{"2024-05-01T12:00:00Z"};
};

TEST_F(MeetingList, FiltersAsTheyAreDocumented) {
  struct Case {
    const char* name;
    std::optional<std::string> q;
    std::optional<std::string> start, end;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"no filter: newest start first", std::nullopt, std::nullopt, std::nullopt, {1, 2, 3, 4, 5}},
      {"q of spaces filters nothing", "   ", std::nullopt, std::nullopt, {1, 2, 3, 4, 5}},
      {"ASCII letters in any case", "alice", std::nullopt, std::nullopt, {1}},
      {"trimmed before matching", "  Alice ", std::nullopt, std::nullopt, {1}},
      {"_ is a LIKE wildcard", "a_c", std::nullopt, std::nullopt, {2}},
      {"the note is searched", "NOTES", std::nullopt, std::nullopt, {2}},
      {"stored non-ASCII is not folded by SQLite", "\xC3\xA9lan", std::nullopt, std::nullopt, {}},
      {"nor matched in its own case", "\xC3\x89lan", std::nullopt, std::nullopt, {}},
      {"all-NULL texts never match", "o", std::nullopt, std::nullopt, {1, 2, 5}},
      {"start bound inclusive, Z form", std::nullopt, "2024-05-01T09:00:00Z", std::nullopt, {1}},
      {"end bound inclusive", std::nullopt, std::nullopt, "2024-05-01T07:00:00Z", {3, 4, 5}},
      {"start after end", std::nullopt, "2024-05-01T09:00:00Z", "2024-05-01T08:00:00Z", {}},
      {"an offset is converted", std::nullopt, "2024-05-01T10:00:00+02:00", std::nullopt, {1, 2}},
  };
  for (const auto& c : cases) {
    MeetingListFilter f;
    f.q = c.q;
    if (c.start) f.start_time = at_utc(*c.start);
    if (c.end) f.end_time = at_utc(*c.end);
    EXPECT_EQ(list(f), c.ids) << c.name;
  }
}

TEST_F(MeetingList, PagesWithoutACap) {
  for (int i = 0; i < 40; ++i)
    m.meeting(fmt::format("2024-05-02T{:02}:{:02}:00+00:00", i / 60, i % 60), "2024-05-03T00:00:00+00:00");
  MeetingListFilter f;
  auto first = list(f);
  ASSERT_EQ(first.size(), 20u);
  f.offset = 20;
  auto second = list(f);
  ASSERT_EQ(second.size(), 20u);
  EXPECT_EQ(second.front(), first.back() - 1);  // the next 20, newest first
  f.offset = 0;
  f.limit = 0;
  EXPECT_TRUE(list(f).empty());
  f.limit = 500;
  EXPECT_EQ(list(f).size(), 45u);
}

// ---- transcript ----

class MeetingTranscript : public ::testing::Test {
 protected:
  // Meeting 1 from 10:00 to 11:00 with one live input segment at 10:10 on "Mic".
  void SetUp() override {
    m.sql(R"SQL(
INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app) VALUES
  (1, '2024-05-01T10:00:00+00:00', '2024-05-01T11:00:00+00:00', 'zoom');
INSERT INTO speakers (id, name, hallucination) VALUES (1, 'Dana', 0), (2, '', 0), (3, 'Ghost', 1);
INSERT INTO audio_chunks (id, file_path, timestamp) VALUES
  (1, '/a/Mic (input).mp4', '2024-05-01T10:09:00+00:00'),
  (2, 'cloud://a/2.mp4', '2024-05-01T10:09:00+00:00');
INSERT INTO meeting_transcript_segments (id, meeting_id, provider, model, item_id, device_name, device_type,
  speaker_name, transcript, captured_at, created_at, speaker_id) VALUES
  (1, 1, 'deepgram', 'nova', 'i1', 'Mic', 'input', 'me', 'live words', '2024-05-01T10:10:00+00:00',
   '2024-05-01T10:10:01+00:00', NULL);
)SQL");
  }
  // A background transcription on chunk 1 (or `chunk`).
  void background(std::int64_t id, std::string_view ts, std::string_view is_input, std::string text = {},
                  std::string_view speaker = "NULL", int chunk = 1) {
    if (text.empty()) text = fmt::format("words {}", id);  // (chunk, text) is unique
    m.sql(fmt::format(
        "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device, speaker_id, transcription_engine) VALUES ({}, {}, 0, '{}', '{}', 'Mic', {}, {}, 'whisper')",
        id, chunk, ts, text, is_input, speaker));
  }
  std::vector<MeetingTranscriptSegment> transcript(std::int64_t id = 1) {
    auto r = m.run(m.db().get_meeting_transcript(id));
    EXPECT_THAT(r, IsOk());
    return r ? *r : std::vector<MeetingTranscriptSegment>{};
  }
  // The statement as written, on the raw connection (closed meetings only: its "now" is SQLite's).
  std::vector<MeetingTranscriptSegment> literal(std::int64_t id = 1) {
    auto r = query_all<MeetingTranscriptSegment>(m.raw(), detail::meeting_transcript_literal_sql(), id);
    EXPECT_THAT(r, IsOk());
    return r ? *r : std::vector<MeetingTranscriptSegment>{};
  }
  static std::vector<std::string> keys(const std::vector<MeetingTranscriptSegment>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.item_id);
    return out;
  }
  MeetingDb m{"2024-05-01T12:00:00Z"};
};

TEST_F(MeetingTranscript, LiveSegmentsHideBackgroundRowsOfTheirDirectionWithin15Seconds) {
  background(10, "2024-05-01T10:10:10+00:00", "1");  // input, 10 s: covered
  background(11, "2024-05-01T10:10:10+00:00", "0");  // output, 10 s: kept
  background(12, "2024-05-01T10:10:16+00:00", "1");  // input, 16 s: kept
  background(13, "2024-05-01T10:09:50+00:00", "1");  // input, 10 s before: covered
  background(14, "2024-05-01T10:09:44+00:00", "0");  // output, 16 s before: kept
  const auto items = transcript();
  EXPECT_EQ(keys(items), (std::vector<std::string>{"background:14", "i1", "background:11", "background:12"}));
  EXPECT_EQ(items, literal());
}

TEST_F(MeetingTranscript, MapsBothSourcesIntoTheSixteenFields) {
  background(20, "2024-05-01T10:30:00+00:00", "0", "hello", "1");
  m.sql("UPDATE meeting_transcript_segments SET speaker_id = 2 WHERE id = 1");
  const auto items = transcript();
  ASSERT_EQ(items.size(), 2u);
  MeetingTranscriptSegment live;
  live.id = 1;
  live.meeting_id = 1;
  live.source = "live";
  live.provider = "deepgram";
  live.model = "nova";
  live.item_id = "i1";
  live.device_name = "Mic";
  live.device_type = "input";
  live.speaker_id = 2;
  live.speaker_name = "me";  // the speaker row's name is empty
  live.transcript = "live words";
  live.captured_at = "2024-05-01T10:10:00+00:00";
  live.created_at = "2024-05-01T10:10:01+00:00";
  EXPECT_EQ(items[0], live);
  MeetingTranscriptSegment bg;
  bg.id = 20;
  bg.meeting_id = 1;
  bg.source = "background";
  bg.provider = "background";
  bg.model = "whisper";
  bg.item_id = "background:20";
  bg.device_name = "Mic";
  bg.device_type = "output";
  bg.audio_transcription_id = 20;
  bg.audio_chunk_id = 1;
  bg.audio_file_path = "/a/Mic (input).mp4";
  bg.speaker_id = 1;
  bg.speaker_name = "Dana";
  bg.transcript = "hello";
  bg.captured_at = "2024-05-01T10:30:00+00:00";
  bg.created_at = "2024-05-01T10:30:00+00:00";
  EXPECT_EQ(items[1], bg);
}

TEST_F(MeetingTranscript, WhatIsLeftOutAndHowTiesAreOrdered) {
  struct Row {
    std::int64_t id;
    const char* ts;
    const char* text;
    const char* speaker;
    int chunk;
    bool kept;
  };
  const std::vector<Row> rows = {
      {30, "2024-05-01T10:40:00+00:00", "   ", "NULL", 1, false},          // blank text
      {31, "2024-05-01T10:40:00+00:00", "cloud words", "NULL", 2, false},  // chunk moved to the cloud
      {32, "2024-05-01T10:40:00+00:00", "ghost words", "3", 1, false},     // hallucinated speaker
      {33, "2024-05-01T10:40:00+00:00", "unknown speaker", "99", 1, true},
      {34, "2024-05-01T09:59:59+00:00", "before", "NULL", 1, false},  // outside the window
      {35, "2024-05-01T11:00:00+00:00", "at the end", "NULL", 1, true},
      {36, "2024-05-01T10:00:00+00:00", "at the start", "NULL", 1, true},
      {37, "2024-05-01T10:40:00+00:00", "same time", "NULL", 1, true},
  };
  for (const auto& r : rows) background(r.id, r.ts, "0", r.text, r.speaker, r.chunk);
  // A live segment outside the window, and one at the same instant as a background row.
  m.sql(R"SQL(
INSERT INTO meeting_transcript_segments (id, meeting_id, provider, item_id, device_name, device_type, transcript,
  captured_at, speaker_name, speaker_id) VALUES
  (2, 1, 'deepgram', 'late', 'Mic', 'input', 'after the split', '2024-05-01T13:00:00+00:00', 'x', 1),
  (3, 1, 'deepgram', 'tie', 'Mic', 'input', 'tie', '2024-05-01T11:00:00+00:00', NULL, NULL);
)SQL");
  const auto items = transcript();
  EXPECT_EQ(keys(items), (std::vector<std::string>{"background:36", "i1", "background:33", "background:37", "tie",
                                                   "background:35", "late"}));
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[2].speaker_name, std::nullopt);  // speaker 99 has no row
  EXPECT_EQ(items[6].speaker_name, "Dana");        // the row's name wins over the segment's
  EXPECT_EQ(items, literal());
}

TEST_F(MeetingTranscript, AnOpenMeetingReachesTheClockAndAMissingOneIsEmpty) {
  m.sql("UPDATE meetings SET meeting_end = NULL WHERE id = 1");
  background(40, "2024-05-01T11:59:00+00:00", "0");
  background(41, "2024-05-01T12:01:00+00:00", "0");
  EXPECT_EQ(keys(transcript()), (std::vector<std::string>{"i1", "background:40"}));
  m.set_now("2024-05-01T12:02:00Z");
  EXPECT_EQ(keys(transcript()), (std::vector<std::string>{"i1", "background:40", "background:41"}));
  EXPECT_TRUE(transcript(77).empty());
}

TEST_F(MeetingTranscript, OldSpaceSeparatedTimesAreStillFound) {
  background(50, "2024-05-01 10:30:00", "0");
  background(51, "2024-05-01T10:30:00.250Z", "0");
  EXPECT_EQ(keys(transcript()), (std::vector<std::string>{"i1", "background:50", "background:51"}));
  EXPECT_EQ(transcript(), literal());
}

// ---- merge ----

TEST(MeetingMerge, TheDocumentedExampleKeepsTheSmallestIdAndItsLiveSegments) {
  MeetingDb m;
  m.meeting("2024-05-01T09:00:00+00:00", "2024-05-01T09:30:00+00:00", "zoom", "ui_scan", "", "Ana, bob", "agenda", 7);
  m.meeting("2024-05-01T09:40:00+00:00", "2024-05-01T10:00:00+00:00", "teams", "manual", "Weekly", "Bob; Cy, ANA", "  ",
            3);
  m.sql(R"SQL(
INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, device_name, device_type, transcript, captured_at)
VALUES (7, 'p', 'a', 'Mic', 'input', 'from seven', '2024-05-01T09:10:00+00:00'),
       (7, 'p', 'dup', 'Mic', 'input', 'seven dup', '2024-05-01T09:11:00+00:00'),
       (3, 'p', 'dup', 'Mic', 'input', 'three dup', '2024-05-01T09:41:00+00:00');
)SQL");
  auto out = m.run(m.db().merge_meetings({7, 3}));
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->kept_id, 3);
  EXPECT_EQ(out->closed_open, std::nullopt);
  auto kept = m.row(3);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->meeting_start, "2024-05-01T09:00:00+00:00");
  EXPECT_EQ(kept->meeting_end, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(kept->title, "Weekly");
  EXPECT_EQ(kept->attendees, "Ana, bob, Bob; Cy");
  EXPECT_EQ(kept->note, "agenda");
  EXPECT_EQ(kept->meeting_app, "teams");
  EXPECT_FALSE(m.row(7));
  // 7's segments moved over before 7 went; the one the kept meeting already had stays its own.
  EXPECT_EQ(m.value("SELECT COUNT(*) FROM meeting_transcript_segments WHERE meeting_id = 3"), 2);
  EXPECT_EQ(m.value<std::string>("SELECT group_concat(transcript, '|') FROM meeting_transcript_segments"),
            "from seven|three dup");
}

TEST(MeetingMerge, AMissingSmallestIdStillLandsOnASurvivingMeeting) {
  MeetingDb m;
  m.meeting("2024-05-01T09:00:00+00:00", "2024-05-01T09:10:00+00:00", "zoom", "ui_scan", "First", std::nullopt, "one",
            5);
  m.meeting("2024-05-01T09:20:00+00:00", "2024-05-01T09:30:00+00:00", "zoom", "ui_scan", std::nullopt, std::nullopt,
            "two", 6);
  auto out = m.run(m.db().merge_meetings({2, 6, 5}));
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->kept_id, 5);
  auto kept = m.row(5);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->meeting_end, "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(kept->note, "one\n\ntwo");
  EXPECT_FALSE(m.row(6));
}

TEST(MeetingMerge, NoRowsChangesNothingAndAnOpenMeetingIsReportedClosed) {
  MeetingDb m;
  EXPECT_THAT(m.run(m.db().merge_meetings({8, 9})), HasErrorKind(DbErrorKind::row_not_found));

  m.meeting("2024-05-01T09:00:00+00:00", "2024-05-01T09:10:00+00:00", "zoom", "ui_scan", std::nullopt, std::nullopt,
            std::nullopt, 1);
  m.meeting("2024-05-01T09:20:00+00:00", std::nullopt, "meet", "ui_scan", std::nullopt, std::nullopt, std::nullopt, 2);
  m.meeting("2024-05-01T09:40:00+00:00", "2024-05-01T09:50:00+00:00", "zoom", "ui_scan", std::nullopt, std::nullopt,
            std::nullopt, 3);
  auto out = m.run(m.db().merge_meetings({1, 2}));
  ASSERT_THAT(out, IsOk());
  ASSERT_TRUE(out->closed_open);
  EXPECT_EQ(out->closed_open->id, 2);
  EXPECT_EQ(out->closed_open->meeting_app, "meet");
  // The open middle meeting's start stands in for its end.
  EXPECT_EQ(m.row(1)->meeting_end, "2024-05-01T09:20:00+00:00");

  m.sql("UPDATE meetings SET meeting_end = NULL, attendees = ' a ,, A , b' WHERE id = 3");
  auto self = m.run(m.db().merge_meetings({3, 3}));
  ASSERT_THAT(self, IsOk());
  EXPECT_EQ(self->kept_id, 3);
  auto three = m.row(3);
  EXPECT_EQ(three->attendees, "a, b");
  EXPECT_EQ(three->meeting_end, "2024-05-01T09:40:00+00:00");
}

// ---- split ----

TEST(MeetingSplit, SplitsAtAnInstantStrictlyInsideAndStoresItCanonical) {
  MeetingDb m("2024-05-01T12:00:00.5Z");
  m.meeting("2024-05-01T09:00:00+00:00", "2024-05-01T10:00:00+00:00", "zoom", "ui_scan", "Plan", "Ana", "n", 4);
  m.sql(R"SQL(INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, transcript, captured_at)
              VALUES (4, 'p', 'late', 'after', '2024-05-01T09:50:00+00:00'))SQL");
  // +02:00 names 09:30 UTC; its clock digits (11:30) would have sorted after the end.
  auto out = m.run(m.db().split_meeting(4, "2024-05-01T11:30:00+02:00"));
  ASSERT_THAT(out, IsOk());
  EXPECT_FALSE(out->still_open);
  EXPECT_EQ(out->before_id, 4);
  auto before = m.row(4);
  auto after = m.row(out->after_id);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->meeting_end, "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(before->title, "Plan");
  EXPECT_EQ(after->meeting_start, "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(after->meeting_end, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(after->meeting_app, "zoom");
  EXPECT_EQ(after->detection_source, "split");
  EXPECT_EQ(after->title, std::nullopt);
  EXPECT_EQ(after->note, std::nullopt);
  EXPECT_EQ(after->created_at, "2024-05-01T12:00:00.500+00:00");
  EXPECT_EQ(m.value("SELECT meeting_id FROM meeting_transcript_segments"), 4);
}

TEST(MeetingSplit, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::int64_t id;
    const char* at;
    std::optional<DbErrorKind> kind;  // none: still open
    const char* message;
  };
  const std::vector<Case> cases = {
      {"at the start", 4, "2024-05-01T09:00:00Z", DbErrorKind::protocol,
       "split point 2024-05-01T09:00:00Z must be strictly between meeting_start 2024-05-01T09:00:00+00:00 and "
       "meeting_end 2024-05-01T10:00:00+00:00"},
      {"the end without a fraction", 4, "2024-05-01T10:00:00Z", DbErrorKind::protocol, "must be strictly between"},
      {"the end with one", 4, "2024-05-01T10:00:00.000Z", DbErrorKind::protocol, "must be strictly between"},
      {"after the end", 4, "2024-05-01T12:30:00+02:00", DbErrorKind::protocol, "must be strictly between"},
      {"no offset", 4, "2024-05-01T09:30:00", DbErrorKind::protocol, "'at' must be RFC3339, got: 2024-05-01T09:30:00"},
      {"no such meeting", 99, "2024-05-01T09:30:00Z", DbErrorKind::row_not_found, ""},
      {"an open meeting", 5, "2024-05-01T11:30:00Z", std::nullopt, ""},
  };
  MeetingDb m;
  m.meeting("2024-05-01T09:00:00+00:00", "2024-05-01T10:00:00+00:00", "zoom", "ui_scan", std::nullopt, std::nullopt,
            std::nullopt, 4);
  m.meeting("2024-05-01T11:00:00+00:00", std::nullopt, "zoom", "ui_scan", std::nullopt, std::nullopt, std::nullopt, 5);
  for (const auto& c : cases) {
    auto out = m.run(m.db().split_meeting(c.id, c.at));
    if (c.kind) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().kind, *c.kind) << c.name;
      EXPECT_THAT(out.error().message, ::testing::HasSubstr(c.message)) << c.name;
    } else {
      ASSERT_THAT(out, IsOk()) << c.name;
      EXPECT_TRUE(out->still_open) << c.name;
    }
    EXPECT_EQ(m.value("SELECT COUNT(*) FROM meetings"), 2) << c.name;
    EXPECT_EQ(m.row(4)->meeting_end, "2024-05-01T10:00:00+00:00") << c.name;
    EXPECT_EQ(m.row(5)->meeting_end, std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace vistrel::db
