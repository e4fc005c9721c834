#include "vistrel/audio/audio_manager/transcript_rows.hpp"

#include <algorithm>

#include "vistrel/db/text.hpp"

namespace vistrel::audio::audio_manager {

std::vector<db::TranscriptPiece> transcript_rows_for_storage(const PendingTranscription& record) {
  std::vector<db::TranscriptPiece> rows;
  const auto& segments = record.diarization_segments;
  const bool single = segments.size() == 1;
  for (const auto& s : segments) {
    if (db::trim_white_space(s.transcription).empty()) continue;
    if (!(s.start_time < s.end_time)) continue;
    const double end = std::min(s.end_time, record.duration_secs);
    const double start = std::max(s.start_time, 0.0);
    if (!(end > start)) continue;
    db::TranscriptPiece row;
    row.speaker_id = s.speaker_id ? s.speaker_id : (single ? record.speaker_id : std::nullopt);
    row.text = s.transcription;
    row.start_time = start;
    row.end_time = end;
    rows.push_back(std::move(row));
  }
  if (!rows.empty()) return rows;
  rows.push_back(db::TranscriptPiece{record.speaker_id, record.transcription, 0.0, record.duration_secs});
  return rows;
}

std::vector<db::DiarizationSegmentRecord> diarization_segment_records(
    std::span<const TranscriptionDiarizationSegment> segments) {
  std::vector<db::DiarizationSegmentRecord> out;
  out.reserve(segments.size());
  for (const auto& s : segments) {
    db::DiarizationSegmentRecord r;
    r.speaker_id = s.speaker_id;
    r.confidence = s.confidence;
    r.provider_speaker_label = s.provider_speaker_label;
    r.source = s.speaker_id ? "background_local_embedding" : "provider";
    r.metadata = db::diarization_text_metadata(s.transcription);
    r.start_time = s.start_time;
    r.end_time = s.end_time;
    r.overlap = s.overlap;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vistrel::audio::audio_manager
