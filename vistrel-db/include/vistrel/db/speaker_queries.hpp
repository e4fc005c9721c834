#pragma once
// The speaker identity queries of the naming tasks and the speaker routes: speakers by
// activity and by voice similarity, renames, metadata, merges. Reads run outside any
// transaction; every write is one ImmediateTx. Errors are the database layer's, unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::db {

class DatabaseManager;

// The voice-similarity bound the callers pass unless they need a tighter one.
inline constexpr double kSimilarSpeakerDistance = 0.8;

struct SpeakerActivity {
  std::int64_t speaker_id = 0;
  std::string speaker_name;  // empty for an unnamed speaker
  bool is_input_device = false;
  std::int32_t transcription_count = 0;
  bool operator==(const SpeakerActivity&) const = default;
};

struct SpeakerCentroidRow {
  std::int64_t id = 0;
  std::optional<std::string> name;
  Blob centroid;  // 512 little-endian floats when well formed
  bool operator==(const SpeakerCentroidRow&) const = default;
};

// The unnamed, not hallucination-flagged speaker with the most input-device transcriptions,
// when it has at least `min_count`.
boost::asio::awaitable<DbResult<std::optional<std::int64_t>>> find_dominant_unnamed_input_speaker(
    const DatabaseManager& db, std::int64_t min_count);

// Transcription counts per (speaker, device kind) in [start, end], largest first.
boost::asio::awaitable<DbResult<std::vector<SpeakerActivity>>> speaker_activity_between(const DatabaseManager& db,
                                                                                        UtcTime start, UtcTime end);

// Speakers with a stored embedding within `max_distance` (cosine) of the speaker's first
// stored embedding and with a recent local transcription, nearest first, at most `limit`. The
// speaker itself and hallucinations are never returned; each carries its metadata with
// `audio_samples` (path, transcript, times of its three most recent transcriptions) set.
boost::asio::awaitable<DbResult<std::vector<Speaker>>> get_similar_speakers(
    const DatabaseManager& db, std::int64_t speaker_id, std::uint32_t limit,
    double max_distance = kSimilarSpeakerDistance);

// Succeeds (changing nothing) for an id that names no speaker.
boost::asio::awaitable<DbResult<std::int64_t>> update_speaker_name(const DatabaseManager& db, std::int64_t speaker_id,
                                                                   std::string name);
// Replaces the whole metadata text.
boost::asio::awaitable<DbResult<void>> update_speaker_metadata(const DatabaseManager& db, std::int64_t speaker_id,
                                                               std::string metadata);
// Sets one member of the metadata object to the JSON value `json`, keeping the others; metadata
// that is empty, NULL, not valid JSON or not an object becomes a new object. A key holding a
// double quote, a backslash or a control character is refused (it would change the JSON path).
boost::asio::awaitable<DbResult<void>> set_speaker_metadata_key(const DatabaseManager& db, std::int64_t speaker_id,
                                                                std::string key, std::string json);

// Moves every reference of `drop_id` (transcriptions, embeddings, diarization segments,
// identity evidence, meeting transcript segments) to `keep_id` and deletes `drop_id`, in one
// transaction, and returns the kept speaker as read inside it. keep = drop is refused
// (protocol error) and a missing keep id is row_not_found; both leave the database unchanged.
boost::asio::awaitable<DbResult<Speaker>> merge_speakers(const DatabaseManager& db, std::int64_t keep_id,
                                                         std::int64_t drop_id);

boost::asio::awaitable<DbResult<std::int64_t>> count_speaker_embeddings(const DatabaseManager& db,
                                                                        std::int64_t speaker_id);

// Named (not empty), with a centroid, not hallucinations; no ordering.
boost::asio::awaitable<DbResult<std::vector<SpeakerCentroidRow>>> list_named_speakers_with_centroids(
    const DatabaseManager& db);
// With a centroid, not hallucinations, newest (highest id) first.
boost::asio::awaitable<DbResult<std::vector<SpeakerCentroidRow>>> list_speakers_with_centroids(
    const DatabaseManager& db, std::int64_t limit);

namespace detail {
// The statements as they run, so the benchmark can run the same text on a bare connection.
struct SpeakerQueryStatements {
  std::string_view dominant_unnamed_input;        // ?1 min count
  std::string_view activity_between;              // ?1, ?2 stored time texts
  std::string_view similar_speakers;              // ?1 id, ?2 bound, ?3 limit
  std::string_view update_name;                   // ?1 name, ?2 id
  std::string_view update_metadata;               // ?1 metadata, ?2 id
  std::string_view speaker_exists;                // ?1 id
  std::span<const std::string_view> merge_moves;  // each (keep, drop)
  std::string_view delete_speaker;                // drop
  std::string_view speaker_by_id;                 // ?1 id
  std::string_view count_embeddings;              // ?1 id
  std::string_view named_with_centroids;
  std::string_view with_centroids;  // ?1 limit
};
const SpeakerQueryStatements& speaker_query_statements();
}  // namespace detail

}  // namespace vistrel::db
