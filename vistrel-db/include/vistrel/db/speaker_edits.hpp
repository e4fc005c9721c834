#pragma once
// The records of the speaker lists and edits that DatabaseManager runs for the speaker routes
// (unnamed and search lists, delete, hallucination flag, reassignment and its undo), and the
// statements they run, for the benchmark's bare side.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::db {

// The cosine-distance bound of the voice-overlap query of a reassignment.
inline constexpr double ABSORB_DISTANCE = 0.55;
// The share of a speaker's embeddings that must lie near the target, compared strictly.
inline constexpr double ABSORB_RATIO = 0.5;

// One transcription's speaker before a reassignment; 0 stands for a transcription that had no
// speaker, and an undo sets it back to none.
struct SpeakerAssignment {
  std::int64_t transcription_id = 0;
  std::int64_t old_speaker_id = 0;
  bool operator==(const SpeakerAssignment&) const = default;
};

struct SpeakerReassignment {
  std::int64_t new_speaker_id = 0;
  std::string new_speaker_name;
  std::uint64_t transcriptions_updated = 0;
  std::uint64_t embeddings_moved = 0;  // the chunk step plus every absorbed speaker's
  std::vector<SpeakerAssignment> old_assignments;
};

// An undo either restores (`restored` transcriptions) or, changing nothing, names the first
// assignment whose speaker id no speaker ever had.
struct SpeakerUndo {
  std::uint64_t restored = 0;
  std::optional<std::int64_t> never_a_speaker_id;
};

// What a speaker deletion took away: the chunks whose rows went with it, and the files of
// those chunks that lie on this machine (cloud and evicted chunks have none), for the caller
// to remove once the transaction has committed.
struct SpeakerDeletion {
  std::vector<std::int64_t> deleted_chunk_ids;
  std::vector<std::string> file_paths;
};

// One row of the voice-overlap query.
struct SimilarSpeakerCandidate {
  std::int64_t speaker_id = 0;
  std::int64_t matching_count = 0;  // that speaker's embeddings near the target
  std::int64_t total_count = 0;     // that speaker's embeddings
  bool operator==(const SimilarSpeakerCandidate&) const = default;
};

// True when the candidate's near share is above ABSORB_RATIO.
bool passes_absorb_ratio(const SimilarSpeakerCandidate& c);

namespace detail {
// The unnamed list for `id_count` requested ids (0: no id filter); ?1.. the ids, then limit
// and offset.
std::string unnamed_speakers_sql(std::size_t id_count);

// The statements the speaker edits run beside those of the identity queries
// (detail::speaker_query_statements: the merge's moves, the embedding count, the speaker delete).
struct SpeakerEditStatements {
  std::string_view search;  // ?1 name prefix
  // Reassignment: the first transaction, in order.
  std::string_view earlier_speaker;    // ?1 chunk
  std::string_view target_by_name;     // ?1 name
  std::string_view insert_named;       // ?1 name
  std::string_view chunk_assignments;  // ?1 chunk
  std::string_view move_chunk;         // ?1 target, ?2 chunk
  std::string_view one_embedding;      // ?1 earlier speaker
  std::string_view give_embedding;     // ?1 target, ?2 embedding
  // Then the overlap on the pool, the absorption and the clean-up.
  std::string_view voice_overlap;        // ?1 target, ?2 ABSORB_DISTANCE
  std::string_view absorbable;           // ?1 speaker
  std::string_view speaker_assignments;  // ?1 speaker
  std::string_view unreferenced;         // ?1 speaker: no transcription names it
};
const SpeakerEditStatements& speaker_edit_statements();
}  // namespace detail

}  // namespace vistrel::db
