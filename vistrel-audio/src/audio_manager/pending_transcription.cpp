#include "vistrel/audio/audio_manager/pending_transcription.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "vistrel/core/json_reader.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::audio::audio_manager {
namespace {

using core::JsonError;
using core::JsonFieldPresence;
using core::JsonFieldSpec;
using core::JsonReader;
using core::JsonRecordSpec;

constexpr std::array<JsonFieldSpec, 12> kRecordFields{{
    {"audio_chunk_id", JsonFieldPresence::required},
    {"transcription", JsonFieldPresence::required},
    {"engine", JsonFieldPresence::required},
    {"device", JsonFieldPresence::required},
    {"is_input", JsonFieldPresence::required},
    {"timestamp", JsonFieldPresence::required},
    {"duration_secs", JsonFieldPresence::required},
    {"speaker_id", JsonFieldPresence::optional},
    {"diarization_provider", JsonFieldPresence::optional},
    {"diarization_segments", JsonFieldPresence::optional},
    {"secondary_chunk_ids", JsonFieldPresence::required},
    {"file_path", JsonFieldPresence::required},
}};

constexpr std::array<JsonFieldSpec, 7> kSegmentFields{{
    {"provider_speaker_label", JsonFieldPresence::required},
    {"speaker_id", JsonFieldPresence::optional},
    {"transcription", JsonFieldPresence::required},
    {"start_time", JsonFieldPresence::required},
    {"end_time", JsonFieldPresence::required},
    {"confidence", JsonFieldPresence::optional},
    {"overlap", JsonFieldPresence::required},
}};

// The files are objects only; the array form of records is not part of this format.
constexpr JsonRecordSpec kRecordSpec{"PendingTranscription", kRecordFields, false};
constexpr JsonRecordSpec kSegmentSpec{"TranscriptionDiarizationSegment", kSegmentFields, false};

template <class T, class Read>
std::expected<std::optional<T>, JsonError> read_nullable(JsonReader& r, Read read) {
  VISTREL_TRY(const bool null, r.read_if_null());
  if (null) return std::optional<T>{};
  VISTREL_TRY(T v, read(r));
  return std::optional<T>(std::move(v));
}

std::expected<db::UtcTime, JsonError> read_timestamp(JsonReader& r) {
  VISTREL_TRY(const std::string text, r.read_string());
  const auto parsed = db::parse_rfc3339(text);
  if (!parsed) {
    return std::unexpected(r.invalid_value(fmt::format("string \"{}\"", text), "an RFC 3339 date-time"));
  }
  return parsed->instant;
}

std::expected<std::vector<std::int64_t>, JsonError> read_id_list(JsonReader& r) {
  std::vector<std::int64_t> ids;
  VISTREL_TRY_VOID(core::for_each_json_element(r, [&](JsonReader& rd, std::size_t) -> std::expected<void, JsonError> {
    VISTREL_TRY(const auto id, rd.read_i64());
    ids.push_back(id);
    return {};
  }));
  return ids;
}

std::expected<TranscriptionDiarizationSegment, JsonError> read_segment(JsonReader& r) {
  TranscriptionDiarizationSegment s;
  auto field = [&](JsonReader& rd, std::size_t i) -> std::expected<void, JsonError> {
    switch (i) {
      case 0: {
        VISTREL_TRY(s.provider_speaker_label, rd.read_string());
        return {};
      }
      case 1: {
        VISTREL_TRY(s.speaker_id, read_nullable<std::int64_t>(rd, [](JsonReader& x) { return x.read_i64(); }));
        return {};
      }
      case 2: {
        VISTREL_TRY(s.transcription, rd.read_string());
        return {};
      }
      case 3: {
        VISTREL_TRY(s.start_time, rd.read_f64());
        return {};
      }
      case 4: {
        VISTREL_TRY(s.end_time, rd.read_f64());
        return {};
      }
      case 5: {
        VISTREL_TRY(s.confidence, read_nullable<double>(rd, [](JsonReader& x) { return x.read_f64(); }));
        return {};
      }
      default: {
        VISTREL_TRY(s.overlap, rd.read_bool());
        return {};
      }
    }
  };
  VISTREL_TRY_VOID(core::read_json_record(r, kSegmentSpec, field));
  return s;
}

void write_segment(core::JsonWriter& w, const TranscriptionDiarizationSegment& s) {
  w.begin_object();
  w.member("provider_speaker_label", s.provider_speaker_label);
  w.member("speaker_id", s.speaker_id);
  w.member("transcription", s.transcription);
  w.member("start_time", s.start_time);
  w.member("end_time", s.end_time);
  // A confidence that is not finite is written as null by the writer and reads back as none.
  w.member("confidence", s.confidence);
  w.member("overlap", s.overlap);
  w.end_object();
}

}  // namespace

std::expected<std::string, AudioError> serialize_pending_transcription(const PendingTranscription& record) {
  if (!std::isfinite(record.duration_secs)) {
    return std::unexpected(audio_error(
        AudioErrorKind::io, fmt::format("pending transcription of chunk {} has a duration that is not finite ({})",
                                        record.audio_chunk_id, record.duration_secs)));
  }
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.member("audio_chunk_id", record.audio_chunk_id);
  w.member("transcription", record.transcription);
  w.member("engine", record.engine);
  w.member("device", record.device);
  w.member("is_input", record.is_input);
  w.member("timestamp", record.timestamp);
  w.member("duration_secs", record.duration_secs);
  w.member("speaker_id", record.speaker_id);
  w.member("diarization_provider", record.diarization_provider);
  w.key("diarization_segments").begin_array();
  for (const auto& s : record.diarization_segments) {
    // Such a segment would be null in the file, which the reader refuses; it gives no row anyway.
    if (!std::isfinite(s.start_time) || !std::isfinite(s.end_time)) continue;
    write_segment(w, s);
  }
  w.end_array();
  w.member("secondary_chunk_ids", record.secondary_chunk_ids);
  w.member("file_path", record.file_path);
  w.end_object();
  return out;
}

std::expected<std::vector<TranscriptionDiarizationSegment>, JsonError> parse_diarization_segments(JsonReader& reader) {
  std::vector<TranscriptionDiarizationSegment> out;
  VISTREL_TRY_VOID(
      core::for_each_json_element(reader, [&](JsonReader& rd, std::size_t) -> std::expected<void, JsonError> {
        VISTREL_TRY(auto s, read_segment(rd));
        out.push_back(std::move(s));
        return {};
      }));
  return out;
}

std::expected<PendingTranscription, JsonError> parse_pending_transcription(std::string_view text) {
  JsonReader reader(text);
  PendingTranscription p;
  auto field = [&](JsonReader& rd, std::size_t i) -> std::expected<void, JsonError> {
    switch (i) {
      case 0: {
        VISTREL_TRY(p.audio_chunk_id, rd.read_i64());
        return {};
      }
      case 1: {
        VISTREL_TRY(p.transcription, rd.read_string());
        return {};
      }
      case 2: {
        VISTREL_TRY(p.engine, rd.read_string());
        return {};
      }
      case 3: {
        VISTREL_TRY(p.device, rd.read_string());
        return {};
      }
      case 4: {
        VISTREL_TRY(p.is_input, rd.read_bool());
        return {};
      }
      case 5: {
        VISTREL_TRY(p.timestamp, read_timestamp(rd));
        return {};
      }
      case 6: {
        VISTREL_TRY(p.duration_secs, rd.read_f64());
        return {};
      }
      case 7: {
        VISTREL_TRY(p.speaker_id, read_nullable<std::int64_t>(rd, [](JsonReader& x) { return x.read_i64(); }));
        return {};
      }
      case 8: {
        VISTREL_TRY(p.diarization_provider,
                    read_nullable<std::string>(rd, [](JsonReader& x) { return x.read_string(); }));
        return {};
      }
      case 9: {
        VISTREL_TRY(p.diarization_segments, parse_diarization_segments(rd));
        return {};
      }
      case 10: {
        VISTREL_TRY(p.secondary_chunk_ids, read_id_list(rd));
        return {};
      }
      default: {
        VISTREL_TRY(p.file_path, rd.read_string());
        return {};
      }
    }
  };
  VISTREL_TRY_VOID(core::read_json_record(reader, kRecordSpec, field));
  VISTREL_TRY_VOID(reader.finish());
  return p;
}

}  // namespace vistrel::audio::audio_manager
