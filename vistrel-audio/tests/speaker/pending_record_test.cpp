#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vistrel/audio/audio_manager/pending_transcription.hpp"
#include "vistrel/core/json_reader.hpp"

namespace vistrel::audio::audio_manager {
namespace {

using namespace std::chrono_literals;

db::UtcTime at(std::int64_t unix_secs, std::chrono::nanoseconds frac = 0ns) {
  return db::UtcTime{std::chrono::seconds(unix_secs)} + frac;
}

PendingTranscription plain() {
  PendingTranscription p;
  p.audio_chunk_id = 7;
  p.transcription = "hello \"there\"\n";
  p.engine = "WhisperLargeV3Turbo";
  p.device = "MacBook Pro Microphone";
  p.is_input = true;
  p.timestamp = at(1705312800);  // 2024-01-15T10:00:00Z
  p.duration_secs = 30.0;
  p.secondary_chunk_ids = {8, 9};
  p.file_path = "/data/a.mp4";
  return p;
}

TranscriptionDiarizationSegment segment(std::string label, std::optional<std::int64_t> speaker, double start,
                                        double end, std::optional<double> confidence = std::nullopt) {
  TranscriptionDiarizationSegment s;
  s.provider_speaker_label = std::move(label);
  s.speaker_id = speaker;
  s.transcription = "piece";
  s.start_time = start;
  s.end_time = end;
  s.confidence = confidence;
  return s;
}

std::string write(const PendingTranscription& p) {
  auto text = serialize_pending_transcription(p);
  EXPECT_TRUE(text) << text.error().to_string();
  return text ? *text : std::string();
}

TEST(PendingRecord, WritesEveryMemberInOrderCompactly) {
  EXPECT_EQ(write(plain()),
            R"({"audio_chunk_id":7,"transcription":"hello \"there\"\n","engine":"WhisperLargeV3Turbo",)"
            R"("device":"MacBook Pro Microphone","is_input":true,"timestamp":"2024-01-15T10:00:00Z",)"
            R"("duration_secs":30.0,"speaker_id":null,"diarization_provider":null,"diarization_segments":[],)"
            R"("secondary_chunk_ids":[8,9],"file_path":"/data/a.mp4"})");

  auto p = plain();
  p.speaker_id = 3;
  p.diarization_provider = "deepgram";
  p.timestamp = at(1705312800, 120ms);
  p.diarization_segments = {segment("S0", 4, 0.5, 1.25, 0.9), segment("S1", std::nullopt, 2, 3)};
  EXPECT_EQ(write(p),
            R"({"audio_chunk_id":7,"transcription":"hello \"there\"\n","engine":"WhisperLargeV3Turbo",)"
            R"("device":"MacBook Pro Microphone","is_input":true,"timestamp":"2024-01-15T10:00:00.120Z",)"
            R"("duration_secs":30.0,"speaker_id":3,"diarization_provider":"deepgram","diarization_segments":[)"
            R"({"provider_speaker_label":"S0","speaker_id":4,"transcription":"piece","start_time":0.5,)"
            R"("end_time":1.25,"confidence":0.9,"overlap":false},)"
            R"({"provider_speaker_label":"S1","speaker_id":null,"transcription":"piece","start_time":2.0,)"
            R"("end_time":3.0,"confidence":null,"overlap":false}],"secondary_chunk_ids":[8,9],)"
            R"("file_path":"/data/a.mp4"})");
}

TEST(PendingRecord, RoundTrips) {
  auto full = plain();
  full.speaker_id = -5;
  full.diarization_provider = "";
  full.timestamp = at(1705312800, 123456789ns);
  full.duration_secs = 0.1 + 0.2;  // shortest form must still read back exactly
  full.diarization_segments = {segment("S0", 1, 0, 1.0 / 3.0, 0.25), segment("S1", std::nullopt, 1, 2)};
  full.diarization_segments[1].overlap = true;
  full.secondary_chunk_ids = {};
  for (const auto& p : {plain(), full}) {
    auto back = parse_pending_transcription(write(p));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, p);
  }
}

TEST(PendingRecord, NonFiniteValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A duration that could never be read back is refused rather than written.
  for (double d : {inf, -inf, nan}) {
    auto p = plain();
    p.duration_secs = d;
    EXPECT_FALSE(serialize_pending_transcription(p)) << d;
  }
  // A segment with a non-finite end gives no row: it is left out, and the file stays readable.
  auto p = plain();
  p.diarization_segments = {segment("bad", 1, 0, inf), segment("good", 2, 1, 2), segment("nan", 3, nan, 4)};
  auto back = parse_pending_transcription(write(p));
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->diarization_segments.size(), 1U);
  EXPECT_EQ(back->diarization_segments[0].provider_speaker_label, "good");
  // A non-finite confidence is written as null and reads back as none.
  p.diarization_segments = {segment("c", 1, 0, 1, nan)};
  back = parse_pending_transcription(write(p));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->diarization_segments[0].confidence);
}

constexpr std::string_view kMinimal =
    R"({"audio_chunk_id":1,"transcription":"t","engine":"e","device":"d","is_input":false,)"
    R"("timestamp":"2024-01-15T12:00:00+02:00","duration_secs":5,"secondary_chunk_ids":[],"file_path":"f"})";

TEST(PendingRecord, ReaderAcceptsOrderOffsetsAndUnknownMembers) {
  auto p = parse_pending_transcription(kMinimal);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->timestamp, at(1705312800));  // +02:00 converted to UTC
  EXPECT_EQ(p->duration_secs, 5.0);         // an integer is a number
  EXPECT_FALSE(p->speaker_id);
  EXPECT_FALSE(p->diarization_provider);
  EXPECT_TRUE(p->diarization_segments.empty());

  // Any order, blanks around, a member of a later version, lower-case t and a space.
  const std::string shuffled =
      " \n{\"file_path\":\"f\",\"future\":{\"x\":[1,null]},\"secondary_chunk_ids\":[3],\"duration_secs\":1.5,"
      "\"timestamp\":\"2024-01-15 10:00:00.5Z\",\"is_input\":true,\"device\":\"d\",\"engine\":\"e\","
      "\"transcription\":\"t\",\"audio_chunk_id\":2,\"diarization_segments\":[{\"overlap\":true,\"end_time\":2,"
      "\"start_time\":1,\"transcription\":\"x\",\"provider_speaker_label\":\"A\",\"extra\":1}]}\t ";
  p = parse_pending_transcription(shuffled);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->timestamp, at(1705312800, 500ms));
  ASSERT_EQ(p->diarization_segments.size(), 1U);
  EXPECT_TRUE(p->diarization_segments[0].overlap);
  EXPECT_FALSE(p->diarization_segments[0].confidence);
  auto lower_t = std::string(kMinimal);
  lower_t.replace(lower_t.find("15T12"), 5, "15t12");
  EXPECT_TRUE(parse_pending_transcription(lower_t));
}

// Each case edits the minimal record; the message must name the fault and where it is.
TEST(PendingRecord, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // a part of the error text
  };
  // (Built by append: g++ 12 warns falsely about operator+ on these.)
  auto appended = [](std::string_view tail) {
    std::string t(kMinimal);
    t.append(tail);
    return t;
  };
  auto replace = [](std::string_view from, std::string_view to) {
    std::string t(kMinimal);
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const Case cases[] = {
      {"missing secondary ids", replace(R"("secondary_chunk_ids":[],)", ""), "missing field `secondary_chunk_ids`"},
      {"missing file path", replace(R"(,"file_path":"f")", ""), "missing field `file_path`"},
      {"duplicate", replace(R"("engine":"e",)", R"("engine":"e","engine":"e",)"), "duplicate field `engine`"},
      {"trailing", appended(" x"), "trailing characters"},
      {"second object", appended("{}"), "trailing characters"},
      {"id as float", replace(R"("audio_chunk_id":1)", R"("audio_chunk_id":1.0)"), "invalid type"},
      {"id out of range", replace(R"("audio_chunk_id":1)", R"("audio_chunk_id":9223372036854775808)"),
       "audio_chunk_id"},
      {"secondary id as float", replace(R"("secondary_chunk_ids":[])", R"("secondary_chunk_ids":[3.0])"),
       "invalid type"},
      {"null duration", replace(R"("duration_secs":5)", R"("duration_secs":null)"), "invalid type: null"},
      {"null segments", replace(R"("secondary_chunk_ids")", R"("diarization_segments":null,"secondary_chunk_ids")"),
       "invalid type: null"},
      {"null transcription", replace(R"("transcription":"t")", R"("transcription":null)"), "invalid type: null"},
      {"bool as string", replace(R"("is_input":false)", R"("is_input":"false")"), "invalid type"},
      {"bad timestamp", replace("2024-01-15T12:00:00+02:00", "2024-01-15"), "RFC 3339"},
      {"segment without overlap",
       replace(
           R"("secondary_chunk_ids")",
           R"("diarization_segments":[{"provider_speaker_label":"A","transcription":"x","start_time":1,"end_time":2}],"secondary_chunk_ids")"),
       "missing field `overlap`"},
      {"segment null end time",
       replace(
           R"("secondary_chunk_ids")",
           R"("diarization_segments":[{"provider_speaker_label":"A","transcription":"x","start_time":1,"end_time":null,"overlap":false}],"secondary_chunk_ids")"),
       "invalid type: null"},
      {"not an object", "[1,2]", "invalid type"},
      {"empty", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_pending_transcription(c.text);
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vistrel::audio::audio_manager
