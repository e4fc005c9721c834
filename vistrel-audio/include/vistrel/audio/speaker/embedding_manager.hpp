#pragma once
// The in-memory speaker registry of one audio manager: a small integer id per distinct voice met
// while recording, each held as a running-average centroid plus up to ten exemplar embeddings.
// The ids are the registry's own (from 1, back to 1 on a reset), unrelated to database ids.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vistrel::audio::speaker {

using SpeakerId = std::uint64_t;

inline constexpr std::size_t kNoSpeakerLimit = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kMaxExemplars = 10;
// The centroid weighs at most this many embeddings in its running average.
inline constexpr std::size_t kCentroidWeightCap = 50;
inline constexpr std::size_t kStoredEmbeddingLength = 512;

// dot(a, b) / (|a| |b|); 0 when the lengths differ, a norm is zero or the result is not finite.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

class EmbeddingManager {
 public:
  explicit EmbeddingManager(std::size_t speaker_limit);

  // The best speaker strictly above `threshold` (folding the embedding into it), else a new
  // speaker while below the limit, else the nearest centroid unchanged. None when the registry
  // can hold no speaker, when nothing in a full registry is comparable, or when the embedding's
  // length differs from the stored ones (logged once per call).
  std::optional<SpeakerId> search_speaker(std::span<const float> embedding, float threshold);

  // Adds the embedding as a new speaker with the next id, whatever the limit. An embedding whose
  // length differs from the stored ones is refused (logged): it could never be compared.
  std::optional<SpeakerId> add(std::vector<float> embedding);

  // Empties the registry and restarts ids at 1; the limit stays.
  void reset();
  void set_speaker_limit(std::size_t limit) { limit_ = limit; }

  std::size_t speaker_limit() const { return limit_; }
  std::size_t size() const { return voices_.size(); }
  SpeakerId next_speaker_id() const { return next_id_; }
  // Copies, for inspection; none / empty for an unknown id.
  std::optional<std::vector<float>> centroid(SpeakerId id) const;
  std::vector<std::vector<float>> exemplars(SpeakerId id) const;
  std::size_t count(SpeakerId id) const;

 private:
  // Every speaker owns one slot of kRowsPerVoice rows of `dim_` floats in `rows_`: its centroid,
  // then its exemplars. Slots follow one another in the order the speakers were added, so a
  // search reads the registry as one stream; the squared norms sit beside them in `norms_`.
  static constexpr std::size_t kRowsPerVoice = 1 + kMaxExemplars;
  struct Voice {
    SpeakerId id = 0;
    std::size_t count = 1;
    std::size_t exemplars = 1;
  };

  SpeakerId insert(std::span<const float> embedding);
  void fold_into(std::size_t slot, std::span<const float> embedding, float embedding_sq);
  std::optional<SpeakerId> nearest_centroid(std::span<const float> embedding, float embedding_sq) const;
  float* row(std::size_t slot, std::size_t r) { return rows_.data() + (slot * kRowsPerVoice + r) * dim_; }
  const float* row(std::size_t slot, std::size_t r) const { return rows_.data() + (slot * kRowsPerVoice + r) * dim_; }
  float& norm(std::size_t slot, std::size_t r) { return norms_[slot * kRowsPerVoice + r]; }
  float norm(std::size_t slot, std::size_t r) const { return norms_[slot * kRowsPerVoice + r]; }
  std::optional<std::size_t> slot_of(SpeakerId id) const;

  std::vector<Voice> voices_;                         // in the order added
  std::unordered_map<SpeakerId, std::size_t> slots_;  // id -> index into voices_
  std::vector<float> rows_;
  std::vector<float> norms_;
  std::size_t dim_ = 0;  // the embedding length, set by the first speaker
  std::size_t limit_;
  SpeakerId next_id_ = 1;
};

// The registry as its users share it: every operation runs with `mutex` held.
struct SharedEmbeddingManager {
  explicit SharedEmbeddingManager(std::size_t speaker_limit) : manager(speaker_limit) {}
  std::mutex mutex;
  EmbeddingManager manager;
};
using EmbeddingManagerHandle = std::shared_ptr<SharedEmbeddingManager>;

EmbeddingManagerHandle make_embedding_manager(std::size_t speaker_limit);

// Locks the shared registry and adds the embedding as a new speaker (the limit is not read).
void add_speaker(SharedEmbeddingManager& registry, std::vector<float> embedding);

// A stored speaker as the registry is seeded from it: `centroid` is the 2048-byte blob of
// 512 little-endian 32-bit floats.
struct StoredSpeakerEmbedding {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::vector<std::uint8_t> centroid;
};

struct NamedEmbedding {
  std::string label;  // the name, else "speaker_<id>"
  std::int64_t speaker_id = 0;
  std::vector<float> embedding;
};

// Rows whose blob is not exactly 2048 bytes are skipped; the order is kept.
std::vector<NamedEmbedding> collect_speaker_embeddings(std::span<const StoredSpeakerEmbedding> rows);

}  // namespace vistrel::audio::speaker
