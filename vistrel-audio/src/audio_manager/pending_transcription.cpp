#include "vistrel/audio/audio_manager/pending_transcription.hpp"

#include "vistrel/core/json_reader.hpp"

namespace vistrel::audio::audio_manager {

std::expected<std::string, AudioError> serialize_pending_transcription(const PendingTranscription&) {
  return std::unexpected(audio_error(AudioErrorKind::io, "not built yet"));
}

std::expected<PendingTranscription, core::JsonError> parse_pending_transcription(std::string_view text) {
  core::JsonReader reader(text);
  return std::unexpected(reader.data_error("not built yet"));
}

std::expected<std::vector<TranscriptionDiarizationSegment>, core::JsonError> parse_diarization_segments(
    core::JsonReader& reader) {
  return std::unexpected(reader.data_error("not built yet"));
}

}  // namespace vistrel::audio::audio_manager
