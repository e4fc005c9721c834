#pragma once
// What a stored batch transcription becomes in the database: its timed transcript rows and the
// diarization segment records of its pieces. Pure functions of the record.
#include <span>
#include <vector>

#include "vistrel/audio/audio_manager/pending_transcription.hpp"
#include "vistrel/db/diarization.hpp"
#include "vistrel/db/transcription.hpp"

namespace vistrel::audio::audio_manager {

// One row per usable diarized piece (text not blank, start < end, clipped to [0, duration]);
// a single piece without a speaker takes the record's. Without a usable piece: one row of the
// whole transcription over [0, duration] with the record's speaker. Never empty.
std::vector<db::TranscriptPiece> transcript_rows_for_storage(const PendingTranscription& record);

// One record per segment, in order: source "background_local_embedding" when the segment has
// a speaker, else "provider"; metadata {"text": <the segment's text>}.
std::vector<db::DiarizationSegmentRecord> diarization_segment_records(
    std::span<const TranscriptionDiarizationSegment> segments);

}  // namespace vistrel::audio::audio_manager
