#pragma once
// One 16 kHz chunk to speech segments: level normalisation, music blanked, the voice-activity
// gate, then the speakers' segmentation or one segment for the whole chunk.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/error.hpp"
#include "vistrel/audio/transcription/types.hpp"
#include "vistrel/audio/vad/shared_vad.hpp"

namespace vistrel::audio {

inline constexpr float kNormalizeTargetRms = 0.2F;
inline constexpr float kNormalizePeak = 0.95F;
inline constexpr float kNormalizeFloor = 1.1920929e-7F;  // 2^-23
inline constexpr std::size_t kVadChunkSamples = 1600;    // 100 ms
inline constexpr float kOutputVadThreshold = 0.15F;
inline constexpr std::size_t kMusicMinSamples = 8000;

// The segments of one chunk, produced one at a time; none once they are used up.
class SpeechSegmentSource {
 public:
  virtual ~SpeechSegmentSource() = default;
  virtual std::optional<std::expected<SpeechSegment, AudioError>> next() = 0;
};

// Speaker segmentation, supplied by the speaker layer (its models, extractor and registry).
class SpeakerSegmenter {
 public:
  virtual ~SpeakerSegmenter() = default;
  // Without an embedding extractor the chunk becomes one fallback segment.
  virtual bool has_extractor() const = 0;
  // Starts the segmentation of a chunk with the model at `model`; an error when it cannot start.
  virtual std::expected<std::unique_ptr<SpeechSegmentSource>, AudioError> segment(
      std::span<const float> samples, const std::filesystem::path& model) = 0;
};

struct SegmentationInputs {
  std::optional<std::filesystem::path> model_path;
  std::shared_ptr<SpeakerSegmenter> segmenter;  // null: none installed
};

struct PreparedSegments {
  std::vector<SpeechSegment> segments;
  float speech_ratio = 0;
  bool has_speech = false;
};

// Scales a copy to RMS 0.2 without passing a peak of 0.95; near-silence is kept as it is.
std::vector<float> normalize_level(std::span<const float> samples);

boost::asio::awaitable<std::expected<PreparedSegments, AudioError>> prepare_segments(
    std::span<const float> samples, const AudioDevice& device, SharedVadEngine& vad,
    const SegmentationInputs& segmentation, bool filter_music);

}  // namespace vistrel::audio
