#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/db/live_meeting.hpp"

#include "audio_db.hpp"

namespace vistrel::db {
namespace {

using test::AudioDb;
using namespace std::chrono_literals;

const UtcTime kT0 = parse_rfc3339("2026-03-01T10:00:00+00:00")->instant;

struct Chunk {
  const char* name;  // the test's handle
  const char* path;
  std::chrono::seconds at;
  const char* status = "pending";
};
struct Segment {
  const char* device_name;
  const char* device_type;
  std::chrono::milliseconds at;
  const char* transcript;
};
struct Case {
  const char* name;
  std::vector<Chunk> chunks;
  std::vector<Segment> segments;
  std::set<std::string> marked;                 // chunk handles
  std::map<std::string, std::string> mirrored;  // transcript -> chunk handle
};

class Meeting {
 public:
  explicit Meeting(UtcTime start, std::optional<UtcTime> end) {
    auto r = d.raw().execute("INSERT INTO meetings (meeting_start, meeting_end, meeting_app) VALUES (?1, ?2, 'zoom')",
                             format_db_timestamp(start), end ? std::optional(format_db_timestamp(*end)) : std::nullopt);
    EXPECT_TRUE(r);
    id = d.raw().last_insert_rowid();
  }
  void add(const Chunk& c, UtcTime base) {
    EXPECT_TRUE(
        d.raw().execute("INSERT INTO audio_chunks (file_path, timestamp, transcription_status) VALUES (?1, ?2, ?3)",
                        c.path, format_db_timestamp(base + c.at), c.status));
    ids[d.raw().last_insert_rowid()] = c.name;
  }
  void add(const Segment& s, UtcTime base) {
    EXPECT_TRUE(
        d.raw().execute("INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, device_name, "
                        "device_type, transcript, captured_at) VALUES (?1, 'live', ?2, ?3, ?4, ?5, ?6)",
                        id, fmt::format("item-{}", ++items), s.device_name, s.device_type, s.transcript,
                        format_db_timestamp(base + s.at)));
  }
  std::set<std::string> transcribed() {
    std::set<std::string> out;
    auto rows = query_all<std::int64_t>(d.raw(),
                                        "SELECT id FROM audio_chunks WHERE transcription_status = "
                                        "'transcribed' AND last_transcription_attempt_at IS NOT NULL");
    for (auto id : *rows) out.insert(ids[id]);
    return out;
  }
  std::map<std::string, std::string> mirror_rows() {
    std::map<std::string, std::string> out;
    auto st = d.raw().prepare("SELECT transcription, audio_chunk_id FROM audio_transcriptions");
    while (*st->step()) out[*st->get<std::string>(0)] = ids[*st->get<std::int64_t>(1)];
    return out;
  }
  DbResult<std::uint64_t> mark(std::int64_t meeting) {
    return d.run(mark_live_covered_chunks_transcribed(d.db(), meeting, kLiveCoverageToleranceSecs));
  }
  DbResult<std::uint64_t> mirror() {
    return d.run(mirror_live_segments_to_audio_transcriptions(d.db(), id, kLiveCoverageToleranceSecs));
  }

  AudioDb d;
  std::int64_t id = 0;
  std::map<std::int64_t, std::string> ids;
  int items = 0;
};

TEST(LiveMeetingReconcile, LabelRule) {
  EXPECT_EQ(live_device_label("USB/Desk\\Mic", false), "usb_desk_mic (output)");
  EXPECT_EQ(live_device_label("MacBook Pro Microphone", true), "macbook pro microphone (input)");
  EXPECT_EQ(live_device_label("ÉCRAN", true), "écran (input)");
  EXPECT_EQ(live_device_label("", true), " (input)");
}

// Coverage marking and the mirror over the same meetings: which chunks are marked, which
// chunk each live text lands on.
TEST(LiveMeetingReconcile, CoverageAndMirror) {
  const std::vector<Case> cases = {
      {"device names as the recorder writes them; an empty name marks nothing",
       {{"mbp", "/rec/MacBook Pro Microphone (input)_2026-03-01_10-01-00.mp4", 60s},
        {"usb", "/rec/USB_Desk Mic (output)_2026-03-01_10-02-00.mp4", 120s},
        {"studio", "/rec/Studio Mic (input)_2026-03-01_10-01-00.mp4", 60s},
        {"mbp-out", "/rec/MacBook Pro Microphone (output)_2026-03-01_10-01-00.mp4", 60s}},
       {{"MacBook Pro Microphone", "input", 62s, "hello"},
        {"USB/Desk Mic", "output", 125s, "world"},
        {"", "input", 61s, "nameless"}},
       {"mbp", "usb"},
       {{"hello", "mbp"}, {"world", "usb"}, {"nameless", "mbp"}}},
      {"\"Input\" is an output device in both operations",
       {{"in", "/rec/Cap Mic (input)_1.mp4", 60s}, {"out", "/rec/Cap Mic (output)_1.mp4", 60s}},
       {{"Cap Mic", "Input", 60s, "caps"}},
       {"out"},
       {{"caps", "out"}}},
      {"3 s beats 4 s",
       {{"far", "/rec/Mic (input)_1.mp4", 96s}, {"near", "/rec/Mic (input)_2.mp4", 103s}},
       {{"Mic", "input", 100s, "closest"}},
       {"far", "near"},
       {{"closest", "near"}}},
      {"a tie goes to the chunk read first",
       {{"first", "/rec/Mic (input)_1.mp4", 105s}, {"second", "/rec/Mic (input)_2.mp4", 105s}},
       {{"Mic", "input", 100s, "tied"}},
       {"first", "second"},
       {{"tied", "first"}}},
      {"outside the tolerance: not marked, still the nearest inside the segments' span",
       {{"late", "/rec/Mic (input)_1.mp4", 130s}},
       {{"Mic", "input", 100s, "early"}, {"Mic", "input", 200s, "later"}},
       {},
       {{"early", "late"}, {"later", "late"}}},
      {"failed and silent chunks are never marked but take mirrored text",
       {{"failed", "/rec/Mic (input)_1.mp4", 100s, "failed"}},
       {{"Mic", "input", 100s, "retry"}},
       {},
       {{"retry", "failed"}}},
      {"chunks outside the meeting are not marked",
       {{"after", "/rec/Mic (input)_1.mp4", 605s}},
       {{"Mic", "input", 598s, "tail"}},
       {},
       {{"tail", "after"}}},
      {"blank transcripts are not mirrored",
       {{"mic", "/rec/Mic (input)_1.mp4", 100s}},
       {{"Mic", "input", 100s, "   "}},
       {"mic"},
       {}},
      {"only other devices in the window: nothing mirrored",
       {{"other", "/rec/Other (input)_1.mp4", 100s}},
       {{"Mic", "input", 100s, "lost"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m(kT0, kT0 + 600s);
    for (const auto& ch : c.chunks) m.add(ch, kT0);
    for (const auto& s : c.segments) m.add(s, kT0);
    auto marked = m.mark(m.id);
    ASSERT_TRUE(marked) << marked.error().to_string();
    EXPECT_EQ(*marked, c.marked.size());
    EXPECT_EQ(m.transcribed(), c.marked);
    auto mirrored = m.mirror();
    ASSERT_TRUE(mirrored) << mirrored.error().to_string();
    EXPECT_EQ(*mirrored, c.mirrored.size());
    EXPECT_EQ(m.mirror_rows(), c.mirrored);
  }
}

TEST(LiveMeetingReconcile, OpenMeetingEndsNowAndUnknownMeetingMarksNothing) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  Meeting m(now - 600s, std::nullopt);
  m.add(Chunk{"recent", "/rec/Mic (input)_1.mp4", -60s}, now);
  m.add(Chunk{"future", "/rec/Mic (input)_2.mp4", 3600s}, now);
  m.add(Segment{"Mic", "input", -58s, "open"}, now);
  m.add(Segment{"Mic", "input", 3600s, "ahead"}, now);
  auto none = m.mark(m.id + 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto marked = m.mark(m.id);
  ASSERT_TRUE(marked);
  EXPECT_EQ(m.transcribed(), (std::set<std::string>{"recent"}));
}

// The stored form of a mirrored row.
TEST(LiveMeetingReconcile, MirroredRowColumns) {
  Meeting m(kT0, kT0 + 600s);
  m.add(Chunk{"spk", "/rec/Desk Speakers (output)_1.mp4", 100s}, kT0);
  m.add(Segment{"Desk Speakers", "output", 100250ms, "café"}, kT0);
  m.add(Segment{"Desk Speakers", "output", 101s, "café"}, kT0);  // same text, same chunk: one row
  auto n = m.mirror();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  auto st = m.d.raw().prepare(
      "SELECT offset_index, timestamp, transcription_engine, device, is_input_device, speaker_id IS NULL, start_time, "
      "end_time, text_length FROM audio_transcriptions");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get<std::int64_t>(0), 0);
  EXPECT_EQ(*st->get<std::string>(1), "2026-03-01T10:01:40.250+00:00");
  EXPECT_EQ(*st->get<std::string>(2), "live");
  EXPECT_EQ(*st->get<std::string>(3), "Desk Speakers");
  EXPECT_EQ(*st->get<std::int64_t>(4), 0);
  EXPECT_EQ(*st->get<std::int64_t>(5), 1);
  EXPECT_EQ(*st->get<double>(6), 0.0);
  EXPECT_EQ(*st->get<double>(7), 0.0);
  EXPECT_EQ(*st->get<std::int64_t>(8), 5);  // bytes
}

bool has(const std::vector<test::LogCapture::Line>& lines, log::Level level, const std::string& text) {
  for (const auto& l : lines) {
    if (l.level == level && l.message == text) return true;
  }
  return false;
}

TEST(LiveMeetingReconcile, SecondRunFindsNothingNew) {
  Meeting m(kT0, kT0 + 600s);
  m.add(Chunk{"mic", "/rec/Mic (input)_1.mp4", 100s}, kT0);
  m.add(Segment{"Mic", "input", 101s, "once"}, kT0);
  auto logs = test::capture_logs();
  m.d.run(reconcile_live_meeting_transcripts(m.d.db(), m.id));
  auto first = logs->take();
  EXPECT_TRUE(
      has(first, log::Level::info,
          fmt::format("meeting streaming: marked 1 chunks as transcribed via live coverage (meeting_id={})", m.id)));
  EXPECT_TRUE(has(
      first, log::Level::info,
      fmt::format("meeting streaming: mirrored 1 live segment(s) into audio_transcriptions (meeting_id={})", m.id)));
  m.d.run(reconcile_live_meeting_transcripts(m.d.db(), m.id));
  auto second = logs->take();
  EXPECT_TRUE(
      has(second, log::Level::debug, fmt::format("meeting streaming: no pending chunks to mark for meeting {}", m.id)));
  for (const auto& l : second) EXPECT_FALSE(l.message.starts_with("meeting streaming: mirrored")) << l.message;
  EXPECT_EQ(*m.mark(m.id), 0u);
  EXPECT_EQ(*m.mirror(), 0u);
}

TEST(LiveMeetingReconcile, ErrorsBecomeWarnings) {
  Meeting m(kT0, kT0 + 600s);
  m.add(Chunk{"mic", "/rec/Mic (input)_1.mp4", 100s}, kT0);
  m.d.exec("DROP TABLE meeting_transcript_segments");
  auto logs = test::capture_logs();
  m.d.run(reconcile_live_meeting_transcripts(m.d.db(), m.id));
  int warnings = 0;
  for (const auto& l : logs->lines()) {
    if (l.level == log::Level::warn && l.message.starts_with("meeting streaming: failed to ")) ++warnings;
  }
  EXPECT_EQ(warnings, 2);
}

}  // namespace
}  // namespace vistrel::db
