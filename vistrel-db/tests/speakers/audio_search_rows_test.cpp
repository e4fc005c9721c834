#include "vistrel/db/audio_search_rows.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vistrel::db {
namespace {

// The attribution rules over every combination that matters; the search route's suite runs the
// same through the statement.
TEST(AudioSearchRows, Attribution) {
  struct Case {
    const char* name;
    std::optional<Speaker> speaker;
    std::optional<std::string> label, source, provider, mode;
    std::optional<std::string> want_label, want_source;
    bool want_provisional;
    std::string want_row_source;
  };
  const Speaker ann{1, " Ann ", "{}"};
  const Speaker unnamed{2, "", ""};
  const Speaker blank{3, " \t", ""};
  const Case cases[] = {
      {"named speaker over the label", ann, "S1", "local_embedding", "p", "live", "Ann", "speaker_id", false, "live"},
      {"unnamed speaker takes the label", unnamed, "S1", "provider", "p", std::nullopt, "S1", "speaker_id", false,
       "background"},
      {"blank name takes the label", blank, "S1", "x", "p", "background", "S1", "speaker_id", false, "background"},
      {"speaker without label", unnamed, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "speaker_id", false, "background"},
      {"label only: provisional, its source", std::nullopt, "S2", "cloud", "deepgram", "live", "S2", "cloud", true,
       "live"},
      {"label and provider only", std::nullopt, "S2", std::nullopt, "deepgram", "live", "S2", "deepgram", true, "live"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       false, "background"},
      {"a source without label is not provisional", std::nullopt, std::nullopt, "x", std::nullopt, std::nullopt,
       std::nullopt, "x", false, "background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioSearchRow row;
    row.speaker_id = c.speaker ? std::optional<std::int64_t>(c.speaker->id) : std::nullopt;
    row.diarization_speaker_label = c.label;
    row.diarization_source = c.source;
    row.diarization_provider = c.provider;
    row.diarization_mode = c.mode;
    row.diarization_confidence = 0.5;
    const auto r = build_audio_search_result(row, c.speaker);
    EXPECT_EQ(r.speaker, c.speaker.value_or(Speaker{}));
    EXPECT_EQ(r.speaker_label, c.want_label);
    EXPECT_EQ(r.speaker_source, c.want_source);
    EXPECT_EQ(r.speaker_provisional, c.want_provisional);
    EXPECT_EQ(r.source, c.want_row_source);
    EXPECT_EQ(r.speaker_confidence, 0.5);
  }
}

TEST(AudioSearchRows, TagsDeviceAndCarriedColumns) {
  AudioSearchRow row;
  row.audio_chunk_id = 9;
  row.transcription = "t";
  row.file_path = "/a.mp4";
  row.offset_index = 3;
  row.transcription_engine = "whisper";
  row.device_name = "mic";
  row.start_time = 1.5;
  row.end_time = 2.5;
  struct Case {
    std::optional<std::string> tags;
    std::vector<std::string> want;
  };
  for (const auto& c : {Case{std::nullopt, {}}, Case{"a", {"a"}}, Case{"a,,b", {"a", "", "b"}}, Case{",", {"", ""}}}) {
    row.tags = c.tags;
    EXPECT_EQ(build_audio_search_result(row, std::nullopt).tags, c.want) << c.tags.value_or("<none>");
  }
  row.is_input_device = false;
  auto r = build_audio_search_result(row, std::nullopt);
  EXPECT_EQ(r.device_type, DeviceType::Output);
  row.is_input_device = true;
  r = build_audio_search_result(row, std::nullopt);
  EXPECT_EQ(r.device_type, DeviceType::Input);
  EXPECT_EQ(r.audio_chunk_id, 9);
  EXPECT_EQ(r.offset_index, 3);
  EXPECT_EQ(r.transcription_engine, "whisper");
  EXPECT_EQ(r.start_time, 1.5);
  EXPECT_EQ(r.end_time, 2.5);
}

}  // namespace
}  // namespace vistrel::db
