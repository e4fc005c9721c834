#include "vistrel/audio/speaker/embedding_manager.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "vistrel/runtime/log.hpp"

namespace vistrel::audio::speaker {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::speaker::embedding_manager";
constexpr std::size_t kLanes = 8;  // independent sums: element i goes to lane i % 8

typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));

// Lane k sums a[i] * b[i] over i = k (mod 8) in order, the tail going to lanes 0.. in turn; the
// lanes are then added from 0 to 7. Every build and every clone below computes exactly this
// (separate multiplies and adds, no fused form), so results do not depend on the machine.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
float dot(const float* a, const float* b, std::size_t n) {
  Lanes acc{};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes x;
    Lanes y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    acc = acc + x * y;
  }
  std::array<float, kLanes> d{};
  std::memcpy(d.data(), &acc, sizeof acc);
  for (std::size_t k = 0; i < n; ++i, ++k) d[k] += a[i] * b[i];
  float sum = 0;
  for (const float v : d) sum += v;
  return sum;
}

float dot(std::span<const float> a, std::span<const float> b) { return dot(a.data(), b.data(), a.size()); }

// The similarity from a dot product and two squared norms, or none when the vectors cannot be
// compared (a zero norm, a result that is not finite).
std::optional<float> similarity(float ab, float aa, float bb) {
  const float r = ab / (std::sqrt(aa) * std::sqrt(bb));
  if (!std::isfinite(r) || aa == 0 || bb == 0) return std::nullopt;
  return r;
}

}  // namespace

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return 0.0F;
  return similarity(dot(a, b), dot(a, a), dot(b, b)).value_or(0.0F);
}

EmbeddingManager::EmbeddingManager(std::size_t speaker_limit) : limit_(speaker_limit) {}

std::optional<SpeakerId> EmbeddingManager::search_speaker(std::span<const float> embedding, float threshold) {
  if (voices_.empty()) {
    if (limit_ == 0) return std::nullopt;
    return insert(embedding);
  }
  if (embedding.size() != dim_) {
    log::warn(kTarget, "speaker embedding of {} values cannot be compared with the registry's {}-value embeddings",
              embedding.size(), dim_);
    return std::nullopt;
  }
  const float e_sq = dot(embedding, embedding);
  const float* e = embedding.data();
  std::optional<std::size_t> best;
  float best_score = threshold;
  // One pass over the slots: the centroid and the exemplars of a speaker lie next to each other.
  for (std::size_t v = 0; v < voices_.size(); ++v) {
    // Incomparable vectors score 0.
    float score = similarity(dot(e, row(v, 0), dim_), e_sq, norm(v, 0)).value_or(0.0F);
    for (std::size_t k = 1; k <= voices_[v].exemplars; ++k) {
      score = std::max(score, similarity(dot(e, row(v, k), dim_), e_sq, norm(v, k)).value_or(0.0F));
    }
    if (score > best_score) {
      best = v;
      best_score = score;
    }
  }
  if (best) {
    fold_into(*best, embedding, e_sq);
    return voices_[*best].id;
  }
  if (voices_.size() < limit_) return insert(embedding);
  return nearest_centroid(embedding, e_sq);
}

void EmbeddingManager::fold_into(std::size_t slot, std::span<const float> embedding, float embedding_sq) {
  Voice& voice = voices_[slot];
  const auto w = static_cast<float>(std::min(voice.count, kCentroidWeightCap));
  float* c = row(slot, 0);
  for (std::size_t i = 0; i < dim_; ++i) c[i] = (c[i] * w + embedding[i]) / (w + 1);
  norm(slot, 0) = dot(c, c, dim_);
  ++voice.count;

  std::size_t target = voice.exemplars + 1;
  if (voice.exemplars >= kMaxExemplars) {
    // The exemplar closest to the updated centroid adds the least; on a tie the later one goes.
    std::optional<float> closest;
    for (std::size_t k = 1; k <= voice.exemplars; ++k) {
      const float s = similarity(dot(row(slot, k), c, dim_), norm(slot, k), norm(slot, 0)).value_or(0.0F);
      if (!closest || s >= *closest) {
        closest = s;
        target = k;
      }
    }
  } else {
    ++voice.exemplars;
  }
  std::memcpy(row(slot, target), embedding.data(), dim_ * sizeof(float));
  norm(slot, target) = embedding_sq;
}

std::optional<SpeakerId> EmbeddingManager::nearest_centroid(std::span<const float> embedding,
                                                            float embedding_sq) const {
  std::optional<SpeakerId> best;
  float best_score = 0;
  for (std::size_t v = 0; v < voices_.size(); ++v) {
    const auto score = similarity(dot(embedding.data(), row(v, 0), dim_), embedding_sq, norm(v, 0));
    if (score && (!best || *score > best_score)) {
      best = voices_[v].id;
      best_score = *score;
    }
  }
  return best;
}

std::optional<SpeakerId> EmbeddingManager::add(std::vector<float> embedding) {
  if (!voices_.empty() && dim_ != embedding.size()) {
    log::warn(kTarget, "speaker embedding of {} values not added to a registry of {}-value embeddings",
              embedding.size(), dim_);
    return std::nullopt;
  }
  return insert(embedding);
}

SpeakerId EmbeddingManager::insert(std::span<const float> embedding) {
  if (voices_.empty()) dim_ = embedding.size();
  const SpeakerId id = next_id_++;
  const std::size_t slot = voices_.size();
  voices_.push_back(Voice{id, 1, 1});
  slots_[id] = slot;
  rows_.resize(rows_.size() + kRowsPerVoice * dim_, 0.0F);
  norms_.resize(norms_.size() + kRowsPerVoice, 0.0F);
  const float sq = dot(embedding, embedding);
  std::memcpy(row(slot, 0), embedding.data(), dim_ * sizeof(float));
  std::memcpy(row(slot, 1), embedding.data(), dim_ * sizeof(float));
  norm(slot, 0) = sq;
  norm(slot, 1) = sq;
  return id;
}

void EmbeddingManager::reset() {
  voices_.clear();
  slots_.clear();
  rows_.clear();
  norms_.clear();
  dim_ = 0;
  next_id_ = 1;
}

std::optional<std::size_t> EmbeddingManager::slot_of(SpeakerId id) const {
  const auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<float>> EmbeddingManager::centroid(SpeakerId id) const {
  const auto slot = slot_of(id);
  if (!slot) return std::nullopt;
  const float* c = row(*slot, 0);
  return std::vector<float>(c, c + dim_);
}

std::vector<std::vector<float>> EmbeddingManager::exemplars(SpeakerId id) const {
  std::vector<std::vector<float>> out;
  const auto slot = slot_of(id);
  if (!slot) return out;
  for (std::size_t k = 1; k <= voices_[*slot].exemplars; ++k) {
    const float* e = row(*slot, k);
    out.emplace_back(e, e + dim_);
  }
  return out;
}

std::size_t EmbeddingManager::count(SpeakerId id) const {
  const auto slot = slot_of(id);
  return slot ? voices_[*slot].count : 0;
}

EmbeddingManagerHandle make_embedding_manager(std::size_t speaker_limit) {
  return std::make_shared<SharedEmbeddingManager>(speaker_limit);
}

void add_speaker(SharedEmbeddingManager& registry, std::vector<float> embedding) {
  const std::lock_guard lock(registry.mutex);
  (void)registry.manager.add(std::move(embedding));
}

std::vector<NamedEmbedding> collect_speaker_embeddings(std::span<const StoredSpeakerEmbedding> rows) {
  constexpr std::size_t kBytes = kStoredEmbeddingLength * sizeof(float);
  std::vector<NamedEmbedding> out;
  for (const auto& row : rows) {
    if (row.centroid.size() != kBytes) continue;
    NamedEmbedding entry;
    entry.label = row.name ? *row.name : "speaker_" + std::to_string(row.id);
    entry.speaker_id = row.id;
    entry.embedding.resize(kStoredEmbeddingLength);
    for (std::size_t i = 0; i < kStoredEmbeddingLength; ++i) {
      const std::uint8_t* b = row.centroid.data() + i * 4;
      const std::uint32_t bits =
          std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
      entry.embedding[i] = std::bit_cast<float>(bits);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vistrel::audio::speaker
