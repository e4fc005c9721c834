#pragma once
// One batch transcription waiting to be stored, and its JSON form: the text of one file of the
// pending cache, so a failed database write can be stored on a later pass without transcribing
// again.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/audio/error.hpp"
#include "vistrel/core/json_error.hpp"
#include "vistrel/db/diarization.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::core {
class JsonReader;
}

namespace vistrel::audio::audio_manager {

using db::TranscriptionDiarizationSegment;

struct PendingTranscription {
  std::int64_t audio_chunk_id = 0;  // the primary chunk of the batch
  std::string transcription;
  std::string engine;
  std::string device;
  bool is_input = false;
  db::UtcTime timestamp{};  // of the primary chunk
  double duration_secs = 0;
  std::optional<std::int64_t> speaker_id;
  std::optional<std::string> diarization_provider;
  std::vector<TranscriptionDiarizationSegment> diarization_segments;
  std::vector<std::int64_t> secondary_chunk_ids;
  std::string file_path;  // of the primary chunk
  bool operator==(const PendingTranscription&) const = default;
};

// Compact JSON, every member always written in declaration order (absent values as null).
// Segments whose start or end is not finite are left out (they could give no row and would
// make the file unreadable); a duration that is not finite fails (kind io): the file could
// never be read back. A non-finite confidence is written as null.
std::expected<std::string, AudioError> serialize_pending_transcription(const PendingTranscription& record);

// The strict reader: members in any order, unknown members skipped, a member given twice, a
// missing required member, a wrong type, null outside the four nullable members and text after
// the object are errors with their line and column. No partial record on an error.
std::expected<PendingTranscription, core::JsonError> parse_pending_transcription(std::string_view text);

// The `diarization_segments` array at the reader's place.
std::expected<std::vector<TranscriptionDiarizationSegment>, core::JsonError> parse_diarization_segments(
    core::JsonReader& reader);

}  // namespace vistrel::audio::audio_manager
