#include "vistrel/audio/speaker/embedding_manager.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "vistrel/runtime/log.hpp"

namespace vistrel::audio::speaker {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::speaker::embedding_manager";
constexpr std::size_t kLanes = 8;  // independent sums, so the compiler keeps them in vector lanes

float dot(std::span<const float> a, std::span<const float> b) {
  std::array<float, kLanes> d{};
  std::size_t i = 0;
  for (; i + kLanes <= a.size(); i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) d[k] += a[i + k] * b[i + k];
  }
  for (std::size_t k = 0; i < a.size(); ++i, ++k) d[k] += a[i] * b[i];
  float sum = 0;
  for (const float v : d) sum += v;
  return sum;
}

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
    return insert({embedding.begin(), embedding.end()});
  }
  const std::size_t dimension = voices_.begin()->second.centroid.size();
  if (embedding.size() != dimension) {
    log::warn(kTarget, "speaker embedding of {} values cannot be compared with the registry's {}-value embeddings",
              embedding.size(), dimension);
    return std::nullopt;
  }
  const float e_sq = dot(embedding, embedding);
  Voice* best = nullptr;
  SpeakerId best_id = 0;
  float best_score = threshold;
  for (auto& [id, voice] : voices_) {
    // Incomparable vectors score 0.
    float score = similarity(dot(embedding, voice.centroid), e_sq, voice.centroid_sq).value_or(0.0F);
    for (std::size_t k = 0; k < voice.exemplars.size(); ++k) {
      score =
          std::max(score, similarity(dot(embedding, voice.exemplars[k]), e_sq, voice.exemplar_sq[k]).value_or(0.0F));
    }
    if (score > best_score) {
      best = &voice;
      best_id = id;
      best_score = score;
    }
  }
  if (best != nullptr) {
    fold_into(*best, embedding, e_sq);
    return best_id;
  }
  if (voices_.size() < limit_) return insert({embedding.begin(), embedding.end()});
  return nearest_centroid(embedding, e_sq);
}

void EmbeddingManager::fold_into(Voice& voice, std::span<const float> embedding, float embedding_sq) {
  const auto w = static_cast<float>(std::min(voice.count, kCentroidWeightCap));
  auto& c = voice.centroid;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = (c[i] * w + embedding[i]) / (w + 1);
  voice.centroid_sq = dot(c, c);
  ++voice.count;

  if (voice.exemplars.size() >= kMaxExemplars) {
    // The exemplar closest to the updated centroid adds the least; on a tie the later one goes.
    std::size_t replace = 0;
    std::optional<float> closest;
    for (std::size_t i = 0; i < voice.exemplars.size(); ++i) {
      const float s = similarity(dot(voice.exemplars[i], c), voice.exemplar_sq[i], voice.centroid_sq).value_or(0.0F);
      if (!closest || s >= *closest) {
        closest = s;
        replace = i;
      }
    }
    voice.exemplars[replace].assign(embedding.begin(), embedding.end());
    voice.exemplar_sq[replace] = embedding_sq;
  } else {
    voice.exemplars.emplace_back(embedding.begin(), embedding.end());
    voice.exemplar_sq.push_back(embedding_sq);
  }
}

std::optional<SpeakerId> EmbeddingManager::nearest_centroid(std::span<const float> embedding,
                                                            float embedding_sq) const {
  std::optional<SpeakerId> best;
  float best_score = 0;
  for (const auto& [id, voice] : voices_) {
    const auto score = similarity(dot(embedding, voice.centroid), embedding_sq, voice.centroid_sq);
    if (score && (!best || *score > best_score)) {
      best = id;
      best_score = *score;
    }
  }
  return best;
}

std::optional<SpeakerId> EmbeddingManager::add(std::vector<float> embedding) {
  if (!voices_.empty() && voices_.begin()->second.centroid.size() != embedding.size()) {
    log::warn(kTarget, "speaker embedding of {} values not added to a registry of {}-value embeddings",
              embedding.size(), voices_.begin()->second.centroid.size());
    return std::nullopt;
  }
  return insert(std::move(embedding));
}

SpeakerId EmbeddingManager::insert(std::vector<float> embedding) {
  const SpeakerId id = next_id_++;
  Voice voice;
  voice.centroid_sq = dot(embedding, embedding);
  voice.exemplars = {embedding};
  voice.exemplar_sq = {voice.centroid_sq};
  voice.centroid = std::move(embedding);
  voices_[id] = std::move(voice);
  return id;
}

void EmbeddingManager::reset() {
  voices_.clear();
  next_id_ = 1;
}

const std::vector<float>* EmbeddingManager::centroid(SpeakerId id) const {
  const auto it = voices_.find(id);
  return it == voices_.end() ? nullptr : &it->second.centroid;
}

std::span<const std::vector<float>> EmbeddingManager::exemplars(SpeakerId id) const {
  const auto it = voices_.find(id);
  if (it == voices_.end()) return {};
  return it->second.exemplars;
}

std::size_t EmbeddingManager::count(SpeakerId id) const {
  const auto it = voices_.find(id);
  return it == voices_.end() ? 0 : it->second.count;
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
