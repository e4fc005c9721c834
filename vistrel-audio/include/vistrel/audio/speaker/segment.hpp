#pragma once
// Speaker segmentation of one mono buffer: the segmentation model over 10-second windows gives a
// class per output frame (0 no speech, 1-3 one speaker, above 3 overlap); speech regions open and
// close on those classes, every closed region is cut into pieces of at most two seconds, each
// piece gets an embedding and a registry speaker, and consecutive pieces of one speaker merge.
// Segments are produced lazily, one `next()` at a time.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vistrel/audio/error.hpp"
#include "vistrel/audio/speaker/embedding_extractor.hpp"
#include "vistrel/audio/speaker/embedding_manager.hpp"
#include "vistrel/audio/speaker/prepare_segments.hpp"
#include "vistrel/audio/transcription/types.hpp"

namespace vistrel::audio::speaker {

inline constexpr std::int64_t kFrameSize = 270;
inline constexpr std::int64_t kFirstFrameOffset = 721;
inline constexpr std::int64_t kSplitMinimum = 1600;
inline constexpr std::size_t kPieceMinimum = 1600;
inline constexpr float kSpeakerThreshold = 0.35F;
inline constexpr double kMergeGap = 0.75;
inline constexpr std::size_t kOverlapClass = 3;  // classes above this are overlapped speech

// The index of the largest score; on equal scores, and on a NaN, the later index wins.
std::expected<std::size_t, AudioError> find_max_index(std::span<const float> scores);

// Where a model's output frames sit: frame i of a window at window start + first + step * i.
struct FrameGeometry {
  std::int64_t step = kFrameSize;
  std::int64_t first = kFirstFrameOffset;
};

// One window of audio in, one class per output frame out (all batch rows in order).
class SegmentationModel {
 public:
  virtual ~SegmentationModel() = default;
  virtual std::expected<std::vector<std::size_t>, AudioError> classify(std::span<const float> window) = 0;
  virtual FrameGeometry geometry() const { return {}; }
};

// The segmentation ONNX model: a session with the shared settings, reading the output "output"
// (or the model's only output).
std::expected<std::unique_ptr<SegmentationModel>, AudioError> open_segmentation_model(
    const std::filesystem::path& model);

class SegmentIterator final : public SpeechSegmentSource {
 public:
  // `sample_rate` must be positive. A null manager labels every piece "?".
  SegmentIterator(std::span<const float> samples, std::uint32_t sample_rate, std::unique_ptr<SegmentationModel> model,
                  EmbeddingExtractorHandle extractor, EmbeddingManagerHandle manager);

  // A segment, an error, or the end (none). After an error the next call goes on with the next
  // window, so a pulling caller always reaches the end.
  std::optional<std::expected<SpeechSegment, AudioError>> next() override;

  std::size_t padded_length() const { return padded_.size(); }

 private:
  enum class RegionKind : std::uint8_t { none, single, overlap };

  std::expected<void, AudioError> run_window();
  std::expected<void, AudioError> emit_region(std::int64_t region_start, std::int64_t end);
  std::vector<float> piece_input(std::size_t start, std::size_t end) const;
  void merge_into_pending(SpeechSegment piece);
  std::optional<std::expected<SpeechSegment, AudioError>> pop_queue();

  std::vector<float> samples_;
  std::vector<float> padded_;
  std::uint32_t sample_rate_;
  std::unique_ptr<SegmentationModel> model_;
  EmbeddingExtractorHandle extractor_;
  EmbeddingManagerHandle manager_;
  std::size_t window_start_ = 0;
  std::size_t window_length_;
  FrameGeometry geometry_;
  std::int64_t frame_offset_ = kFirstFrameOffset;
  std::int64_t region_start_ = 0;
  RegionKind region_ = RegionKind::none;
  bool windows_done_ = false;
  std::optional<SpeechSegment> pending_;
  std::deque<SpeechSegment> queue_;
};

// Opens the segmentation model at `model` for this buffer and returns the iterator in its start
// state (no model run yet). The samples are copied and padded to whole windows, always with at
// least one zero.
std::expected<std::unique_ptr<SegmentIterator>, AudioError> get_segments(std::span<const float> samples,
                                                                         std::uint32_t sample_rate,
                                                                         const std::filesystem::path& model,
                                                                         EmbeddingExtractorHandle extractor,
                                                                         EmbeddingManagerHandle manager);
// The segmentation of one 16 kHz chunk (the transcription road's name for it).
std::expected<std::unique_ptr<SegmentIterator>, AudioError> segment_speakers(std::span<const float> samples,
                                                                             const std::filesystem::path& model,
                                                                             EmbeddingExtractorHandle extractor,
                                                                             EmbeddingManagerHandle manager);

// The transcription road's segmenter: 16 kHz chunks through `get_segments` with the shared
// extractor and registry.
class SpeakerSegmentation final : public SpeakerSegmenter {
 public:
  SpeakerSegmentation(EmbeddingExtractorHandle extractor, EmbeddingManagerHandle manager)
      : extractor_(std::move(extractor)), manager_(std::move(manager)) {}
  bool has_extractor() const override { return extractor_ != nullptr; }
  std::expected<std::unique_ptr<SpeechSegmentSource>, AudioError> segment(std::span<const float> samples,
                                                                          const std::filesystem::path& model) override;

 private:
  EmbeddingExtractorHandle extractor_;
  EmbeddingManagerHandle manager_;
};

}  // namespace vistrel::audio::speaker
