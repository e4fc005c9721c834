#pragma once
// Speakers of the reconciliation pass: local diarization of a batch (segments matched to stored
// speakers, the transcript's words spread over them by time), the backfill of transcribed chunks
// still without a speaker, and the fill of live meeting segments from the background
// transcriptions next to them.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/diarization.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::audio {
struct SegmentationManager;
struct SpeechSegment;
}  // namespace vistrel::audio

namespace vistrel::audio::audio_manager::reconciliation {

using db::TranscriptionDiarizationSegment;

// One piece per speech segment ("local:<label>", "local:unknown" for an empty label), its
// speaker matched when it carries an embedding; no pieces while a model is missing.
boost::asio::awaitable<std::vector<TranscriptionDiarizationSegment>> run_local_diarization(
    const db::DatabaseManager& db, const SegmentationManager& speakers, std::span<const float> samples,
    std::uint32_t sample_rate);

TranscriptionDiarizationSegment local_diarization_piece(const SpeechSegment& segment,
                                                        std::optional<std::int64_t> speaker_id);

// The words of `text` spread over the pieces by their share of max(total length, duration).
std::vector<TranscriptionDiarizationSegment> distribute_transcript_words(
    std::string_view text, std::vector<TranscriptionDiarizationSegment> pieces, double batch_duration);

// What decides a chunk's speaker: the labels seen, the longest segment with an embedding
// against all speech. Pure, for the ratio rule (2+ labels and best / total < 0.85: none).
struct SegmentTally {
  std::size_t labels = 0;
  double total = 0;
  double best = 0;
  bool has_embedding = false;
};
bool dominant_speaker_clear(const SegmentTally& tally);

// The dominant voice's speaker id in `samples`, or none (mixed voices, no embedding, no model).
boost::asio::awaitable<std::optional<std::int64_t>> assign_speaker_from_samples(std::span<const float> samples,
                                                                                std::uint32_t sample_rate,
                                                                                const db::DatabaseManager& db,
                                                                                const SegmentationManager& speakers);

// Chunks of the last `hours` whose transcription rows have no speaker, distinct, newest first,
// at most 12 decoded per run, runs that found work at most every 30 s, one at a time in the
// process. Only rows still without a speaker are written. A chunk tried without a result is not
// tried again by this process, so older ones get their turn. Chunks changed plus missing ones
// deleted.
boost::asio::awaitable<std::uint64_t> backfill_chunk_speakers(std::shared_ptr<db::DatabaseManager> db,
                                                              std::shared_ptr<SegmentationManager> speakers,
                                                              std::int64_t hours, std::int64_t limit);
// Forgets the backfill's gate, its tried chunks and its flag (tests).
void reset_backfill_state_for_tests();

// Live meeting segments of the last day without a speaker take the speaker of the nearest
// background transcription of the same direction within 15 s; one transaction per run. The
// number of segments filled (the outcome is also logged).
boost::asio::awaitable<std::uint64_t> map_meeting_segment_speakers(const db::DatabaseManager& db);

// The nearest-transcription statement, for the plan check and the bench.
std::string_view meeting_fill_nearest_sql();

}  // namespace vistrel::audio::audio_manager::reconciliation
