#pragma once
// The speaker embedding model: mean-normalised filter-bank features of a 16 kHz piece, one run of
// the model, its 512 floats (not normalised; compared by cosine similarity). Shared by its users
// behind a blocking mutex held for one `compute_embedding` call.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vistrel/audio/error.hpp"

namespace Ort {
struct Session;
}  // namespace Ort

namespace vistrel::audio::speaker {

// What segmentation needs of an embedding model; the extractor below is the real one.
class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  virtual std::expected<std::vector<float>, AudioError> compute_embedding(std::span<const float> samples) = 0;
};

class EmbeddingExtractor final : public SpeakerEmbedder {
 public:
  // Opens the model file with the shared session settings.
  static std::expected<std::unique_ptr<EmbeddingExtractor>, AudioError> open(const std::filesystem::path& model);
  // Takes over a session opened elsewhere (the speaker model loader's).
  static std::expected<std::unique_ptr<EmbeddingExtractor>, AudioError> from_session(Ort::Session session);
  ~EmbeddingExtractor() override;

  // Samples are 16 kHz mono (other rates are processed as if they were); at least 400 of them.
  std::expected<std::vector<float>, AudioError> compute_embedding(std::span<const float> samples) override;

 private:
  struct Impl;
  explicit EmbeddingExtractor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct SharedEmbeddingExtractor {
  explicit SharedEmbeddingExtractor(std::unique_ptr<SpeakerEmbedder> e) : extractor(std::move(e)) {}
  std::mutex mutex;
  std::unique_ptr<SpeakerEmbedder> extractor;
};
using EmbeddingExtractorHandle = std::shared_ptr<SharedEmbeddingExtractor>;

}  // namespace vistrel::audio::speaker
