#include "vistrel/audio/audio_manager/transcript_rows.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vistrel::audio::audio_manager {
namespace {

struct Seg {
  std::string text;
  double start;
  double end;
  std::optional<std::int64_t> speaker;
};

struct Row {
  std::optional<std::int64_t> speaker;
  std::string text;
  double start;
  double end;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << "{" << (r.speaker ? std::to_string(*r.speaker) : "none") << ", '" << r.text << "', " << r.start << ", "
      << r.end << "}";
}

PendingTranscription record(double duration, std::optional<std::int64_t> speaker, const std::vector<Seg>& segs) {
  PendingTranscription p;
  p.transcription = "whole text";
  p.duration_secs = duration;
  p.speaker_id = speaker;
  for (const auto& s : segs) {
    TranscriptionDiarizationSegment d;
    d.provider_speaker_label = "S";
    d.transcription = s.text;
    d.start_time = s.start;
    d.end_time = s.end;
    d.speaker_id = s.speaker;
    p.diarization_segments.push_back(d);
  }
  return p;
}

std::vector<Row> rows_of(const PendingTranscription& p) {
  std::vector<Row> out;
  for (const auto& r : transcript_rows_for_storage(p)) out.push_back({r.speaker_id, r.text, r.start_time, r.end_time});
  return out;
}

TEST(TranscriptRows, RowsForStorage) {
  struct Case {
    const char* name;
    PendingTranscription record;
    std::vector<Row> want;
  };
  const Case cases[] = {
      {"no segments: the whole record", record(12, 4, {}), {{4, "whole text", 0, 12}}},
      {"blank texts only: the whole record",
       record(12, 4, {{" \t", 0, 3, 1}, {"", 3, 5, 2}}),
       {{4, "whole text", 0, 12}}},
      {"clipped to the duration, text untrimmed", record(12, std::nullopt, {{" a ", 8, 14, 1}}), {{1, " a ", 8, 12}}},
      {"starting after the end: skipped, whole record",
       record(12, 4, {{"a", 12.5, 14, 1}}),
       {{4, "whole text", 0, 12}}},
      {"negative start from 0", record(12, std::nullopt, {{"a", -0.5, 2, 1}}), {{1, "a", 0, 2}}},
      {"start not before end: skipped",
       record(12, 4, {{"a", 3, 3, 1}, {"b", 5, 4, 1}, {"c", 6, 7, 2}}),
       {{2, "c", 6, 7}}},
      {"single segment without speaker takes the record's",
       record(12, 9, {{"a", 0, 2, std::nullopt}}),
       {{9, "a", 0, 2}}},
      {"two without speaker get none",
       record(12, 9, {{"a", 0, 2, std::nullopt}, {"b", 2, 4, std::nullopt}}),
       {{std::nullopt, "a", 0, 2}, {std::nullopt, "b", 2, 4}}},
      // One segment in all, not one usable: the single rule looks at the segment list.
      {"one usable of two without speaker",
       record(12, 9, {{"", 0, 2, std::nullopt}, {"b", 2, 4, std::nullopt}}),
       {{std::nullopt, "b", 2, 4}}},
      {"own speaker kept", record(12, 9, {{"a", 0, 2, 3}}), {{3, "a", 0, 2}}},
      {"no speaker anywhere", record(5, std::nullopt, {}), {{std::nullopt, "whole text", 0, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(c.record), c.want);
  }
}

TEST(TranscriptRows, SegmentRecords) {
  auto p = record(12, 9, {{"say \"hi\"\\", 0, 2, 3}, {"", 2, 1, std::nullopt}});
  p.diarization_segments[0].confidence = 0.75;
  p.diarization_segments[0].provider_speaker_label = "SPEAKER_1";
  p.diarization_segments[1].overlap = true;
  const auto records = diarization_segment_records(p.diarization_segments);
  ASSERT_EQ(records.size(), 2U);  // nothing dropped, even a segment no row is made of
  EXPECT_EQ(records[0].speaker_id, 3);
  EXPECT_EQ(records[0].source, "background_local_embedding");
  EXPECT_EQ(records[0].provider_speaker_label, "SPEAKER_1");
  EXPECT_EQ(records[0].confidence, 0.75);
  ASSERT_TRUE(records[0].metadata);
  EXPECT_EQ(*records[0].metadata, R"({"text":"say \"hi\"\\"})");
  EXPECT_EQ(nlohmann::json::parse(*records[0].metadata).at("text"), "say \"hi\"\\");
  EXPECT_EQ(records[0].start_time, 0);
  EXPECT_EQ(records[0].end_time, 2);
  EXPECT_FALSE(records[1].speaker_id);
  EXPECT_EQ(records[1].source, "provider");
  EXPECT_EQ(*records[1].metadata, R"({"text":""})");
  EXPECT_TRUE(records[1].overlap);
  EXPECT_EQ(records[1].start_time, 2);
  EXPECT_EQ(records[1].end_time, 1);
}

}  // namespace
}  // namespace vistrel::audio::audio_manager
