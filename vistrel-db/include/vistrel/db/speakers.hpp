#pragma once
// Voice matching: the stored speaker whose voice is close to an embedding, or a new unnamed one.
#include <cstddef>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/sqlite.hpp"

namespace vistrel::db {

class DatabaseManager;

// A stored sample or centroid matches when its cosine distance is strictly below this.
inline constexpr double SPEAKER_MATCH_THRESHOLD = 0.55;
// The old centroid weighs at most this many samples in the running average.
inline constexpr std::int64_t kSpeakerCentroidWeightCap = 50;
// Stored samples per speaker; past this the sample closest to the centroid is replaced.
inline constexpr std::int64_t kSpeakerSampleCap = 10;
// 512 little-endian floats.
inline constexpr std::size_t kSpeakerCentroidBytes = 2048;

// The floats' raw little-endian bytes, the form vec_f32 takes.
Blob embedding_blob(std::span<const float> embedding);

// The nearest stored sample (then centroid) within the threshold, speakers marked as
// hallucinations left out; without one, a new unnamed speaker holding the embedding. A match
// folds the embedding into the speaker's centroid and samples. Everything runs in one write
// transaction, so concurrent callers neither lose centroid updates nor create one voice twice.
// Fails (writing nothing) on a database error of the match or the creation; an embedding that
// is not 512 floats fails there.
boost::asio::awaitable<DbResult<Speaker>> resolve_speaker(const DatabaseManager& db, std::vector<float> embedding);

}  // namespace vistrel::db
