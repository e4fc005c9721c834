#pragma once
// Voice embeddings for the speaker tests: random voices, and vectors on either side of a
// chosen cosine distance from another, as sqlite-vec computes it, so a threshold is tested on
// its boundary.
#include <cstdint>
#include <span>
#include <vector>

namespace vistrel::db::test {

inline constexpr std::size_t kEmbeddingDims = 512;

// A unit vector drawn from `seed` (the same seed, the same vector). Two seeds give vectors
// about 1.0 apart, i.e. two unrelated voices.
std::vector<float> random_embedding(std::uint32_t seed, std::size_t dims = kEmbeddingDims);

// A vector turned away from `from` along a direction drawn from `seed` (0 < distance < 2), whose
// vec_distance_cosine from `from` is the least value sqlite-vec yields that is not below
// `distance` (sqlite-vec computes in 32-bit floats, so it is at most a few float steps above).
// Throws when no such vector is found.
std::vector<float> embedding_at_distance(std::span<const float> from, double distance, std::uint32_t seed = 1);
// The same from below: the greatest computed distance under `distance`.
std::vector<float> embedding_below_distance(std::span<const float> from, double distance, std::uint32_t seed = 1);

// vec_distance_cosine(a, b) as sqlite-vec computes it.
double sqlite_cosine_distance(std::span<const float> a, std::span<const float> b);

}  // namespace vistrel::db::test
