#pragma once
// Diarization records: who spoke when inside one audio chunk, one pass at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"

namespace vistrel::db {

class DatabaseManager;

// One diarized stretch of a transcription, as an engine or the reconciliation reports it.
struct TranscriptionDiarizationSegment {
  std::string provider_speaker_label;
  std::optional<std::int64_t> speaker_id;
  std::string transcription;
  double start_time = 0;
  double end_time = 0;
  std::optional<double> confidence;
  bool overlap = false;
  bool operator==(const TranscriptionDiarizationSegment&) const = default;
};

// One diarization_segments row before insertion.
struct DiarizationSegmentRecord {
  std::optional<std::int64_t> speaker_id;  // also the speaker of an evidence row
  std::optional<double> confidence;
  std::string provider_speaker_label;
  std::string source;                   // "provider", "local_embedding", ...; "manual" marks approved evidence
  std::optional<std::string> metadata;  // JSON text
  double start_time = 0;
  double end_time = 0;
  bool overlap = false;
};

// {"text": <text>} as compact JSON, the metadata of a provider segment.
std::string diarization_text_metadata(std::string_view text);

// Stores one pass in one write transaction: the run, each segment whose end lies after its
// start (the others are skipped with a debug line), and an evidence row per segment with a
// speaker. Nothing for an empty list (no transaction); on an error nothing of the pass stays.
boost::asio::awaitable<DbResult<std::optional<std::int64_t>>> insert_diarization_run(
    const DatabaseManager& db, std::int64_t audio_chunk_id, std::string mode, std::string provider,
    std::optional<std::string> model, std::optional<std::string> metadata,
    std::vector<DiarizationSegmentRecord> segments);

}  // namespace vistrel::db
