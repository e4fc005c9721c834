// The speaker parts of the reconciliation: the meeting fill over a real database, the dominant
// voice rule and the spreading of words over local pieces.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/audio/audio_manager/reconciliation/speakers.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::audio::audio_manager::reconciliation {
namespace {

using namespace std::chrono_literals;

class MeetingFill : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::test::open_db(rt_, dir_.file("db.sqlite"));
    raw_ = std::make_unique<db::Connection>(db::test::open_raw(dir_.file("db.sqlite"), false));
    now_ = db::UtcTime(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()).time_since_epoch());
    exec("INSERT INTO meetings (id, meeting_start, meeting_app) VALUES (1, '2026-01-01T00:00:00Z', 'zoom')");
    for (int s : {3, 4, 5, 6, 7}) exec(fmt::format("INSERT INTO speakers (id, name) VALUES ({}, '')", s));
    exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a.mp4', '2026-01-01T00:00:00Z')");
  }
  void TearDown() override { (void)rt_.run(db_->close()); }
  void exec(const std::string& sql) { db::test::exec(*raw_, sql); }
  std::string at(std::chrono::seconds before_now, std::chrono::milliseconds extra = 0ms) {
    return db::format_db_timestamp(now_ - before_now + extra);
  }
  // A background transcription with a speaker, `offset` from the segment at `base`.
  void transcription(std::optional<int> speaker, const std::string& when, std::optional<bool> input) {
    static int n = 0;
    exec(fmt::format(
        "INSERT INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp, "
        "transcription_engine, device, is_input_device, speaker_id) VALUES (1, 't{}', {}, '{}', 'e', "
        "'Mic', {}, {})",
        ++n, n, when, input ? (*input ? "1" : "0") : "NULL", speaker ? std::to_string(*speaker) : std::string("NULL")));
  }
  std::int64_t segment(const std::string& when, std::string_view type, std::optional<int> speaker = std::nullopt) {
    static int n = 0;
    exec(
        fmt::format("INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, device_type, transcript, "
                    "captured_at, speaker_id) VALUES (1, 'live', 'i{}', '{}', 'x', '{}', {})",
                    ++n, type, when, speaker ? std::to_string(*speaker) : std::string("NULL")));
    return raw_->last_insert_rowid();
  }
  std::optional<std::int64_t> speaker_of(std::int64_t id) {
    auto v = db::query_one<std::optional<std::int64_t>>(
        *raw_, fmt::format("SELECT speaker_id FROM meeting_transcript_segments WHERE id = {}", id));
    return v ? *v : std::nullopt;
  }

  db::test::TempDir dir_;
  db::test::TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::unique_ptr<db::Connection> raw_;
  db::UtcTime now_{};
};

TEST_F(MeetingFill, NearestSameDirectionWithinFifteenSeconds) {
  const auto base = 3600s;
  transcription(4, at(base, -10s), true);        // input, 10 s before
  transcription(5, at(base + 3000s, 3s), true);  // input, for the segment below 3 s away
  transcription(6, at(base + 3000s, 5s), true);  // 5 s away: loses to the nearer one
  transcription(7, at(base + 6000s), false);     // output

  const auto near_input = segment(at(base), "input");
  const auto far_input = segment(at(base - 30s), "input");  // 20 s from the 10 s-before transcription
  const auto two_candidates = segment(at(base + 3000s), "input");
  const auto output_only = segment(at(base + 6000s), "input");  // no input transcription near it
  const auto output_seg = segment(at(base + 6000s), "output");
  const auto already = segment(at(base), "input", 3);
  const auto too_old = segment(at(base + 86400s + 60s), "input");
  transcription(4, at(base + 86400s + 60s), true);

  EXPECT_EQ(rt_.run(map_meeting_segment_speakers(*db_)), 3U);
  EXPECT_EQ(speaker_of(near_input), 4);
  EXPECT_EQ(speaker_of(far_input), std::nullopt);
  EXPECT_EQ(speaker_of(two_candidates), 5);
  EXPECT_EQ(speaker_of(output_only), std::nullopt);
  EXPECT_EQ(speaker_of(output_seg), 7);
  EXPECT_EQ(speaker_of(already), 3);  // only empty rows change
  EXPECT_EQ(speaker_of(too_old), std::nullopt);
}

TEST_F(MeetingFill, TheNearestQueryUsesTheTimestampIndex) {
  auto plan = [&]() {
    std::string out;
    auto st = raw_->prepare(std::string("EXPLAIN QUERY PLAN ") + std::string(meeting_fill_nearest_sql()));
    while (*st->step()) out += *st->get<std::string>(3) + "\n";
    return out;
  }();
  EXPECT_NE(plan.find("idx_audio_transcriptions_timestamp"), std::string::npos) << plan;
}

TEST(DominantSpeaker, RatioRule) {
  struct Case {
    SegmentTally tally;
    bool want;
  };
  const std::vector<Case> cases = {
      {{2, 10.0, 8.5, true}, true},    // 0.85 is enough
      {{2, 10.0, 8.4, true}, false},   // 0.84 is mixed
      {{1, 10.0, 0.5, true}, true},    // one voice, however short
      {{1, 10.0, 9.0, false}, false},  // no embedding anywhere
      {{0, 0.0, 0.0, false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dominant_speaker_clear(c.tally), c.want) << c.tally.labels << " " << c.tally.best << "/" << c.tally.total;
  }
}

TEST(LocalDiarization, WordsFollowTheTime) {
  auto piece = [](double s, double e) {
    TranscriptionDiarizationSegment p;
    p.start_time = s;
    p.end_time = e;
    return p;
  };
  auto texts = [](const std::vector<TranscriptionDiarizationSegment>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.transcription);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(distribute_transcript_words("one two three four", {piece(0, 1), piece(1, 4)}, 4)),
            (V{"one", "two three four"}));
  // Pieces over the first half only: spread against the whole batch, the last takes the rest.
  EXPECT_EQ(texts(distribute_transcript_words("a b c d e f g h i j", {piece(0, 2.5), piece(2.5, 5)}, 10)),
            (V{"a b c", "d e f g h i j"}));
  EXPECT_EQ(texts(distribute_transcript_words("a b", {piece(3, 1), piece(3, 4)}, 4)), (V{"", "a b"}));
  EXPECT_EQ(texts(distribute_transcript_words("  only  piece ", {piece(0, 1)}, 1)), (V{"only  piece"}));
  EXPECT_TRUE(distribute_transcript_words("words", {}, 1).empty());
}

}  // namespace
}  // namespace vistrel::audio::audio_manager::reconciliation
