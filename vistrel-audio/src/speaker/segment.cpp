#include "vistrel/audio/speaker/segment.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "vistrel/core/onnx/session.hpp"
#include "vistrel/runtime/log.hpp"

#include "speaker_errors.hpp"

namespace vistrel::audio::speaker {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::speaker::segment";

using detail::caused;
using detail::model_error;
using detail::onnx_error;

class OnnxSegmentationModel final : public SegmentationModel {
 public:
  OnnxSegmentationModel(Ort::Session session, std::string output)
      : session_(std::move(session)), output_(std::move(output)) {
    Ort::AllocatorWithDefaultOptions alloc;
    input_ = session_.GetInputNameAllocated(0, alloc).get();
  }

  std::expected<std::vector<std::size_t>, AudioError> classify(std::span<const float> window) override {
    std::vector<Ort::Value> out;
    try {
      const std::array<std::int64_t, 3> shape{1, 1, static_cast<std::int64_t>(window.size())};
      // ONNX Runtime takes a mutable pointer but does not write its inputs.
      Ort::Value input = Ort::Value::CreateTensor<float>(memory_, const_cast<float*>(window.data()), window.size(),
                                                         shape.data(), shape.size());
      const char* in_names[] = {input_.c_str()};
      const char* out_names[] = {output_.c_str()};
      out = session_.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    } catch (const Ort::Exception& e) {
      return std::unexpected(caused("Failed to run the session", e.what(), true));
    }
    if (out.empty() || !out[0].IsTensor()) return std::unexpected(model_error("Output tensor not found"));
    std::vector<std::size_t> classes;
    try {
      const auto info = out[0].GetTensorTypeAndShapeInfo();
      const auto dims = info.GetShape();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return std::unexpected(caused("Failed to extract tensor", "tensor element type is not float"));
      }
      if (dims.size() != 3 || dims[0] < 0 || dims[1] < 0 || dims[2] < 0) {
        return std::unexpected(caused("Failed to extract tensor", "output is not [batch, frames, classes]"));
      }
      const float* data = out[0].GetTensorData<float>();
      const auto rows = static_cast<std::size_t>(dims[0] * dims[1]);
      const auto width = static_cast<std::size_t>(dims[2]);
      classes.reserve(rows);
      for (std::size_t r = 0; r < rows; ++r) {
        auto c = find_max_index({data + r * width, width});
        if (!c) return std::unexpected(std::move(c).error());
        classes.push_back(*c);
      }
    } catch (const Ort::Exception& e) {
      return std::unexpected(caused("Failed to extract tensor", e.what(), true));
    }
    return classes;
  }

 private:
  Ort::Session session_;
  std::string output_;
  std::string input_;
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

}  // namespace

std::expected<std::size_t, AudioError> find_max_index(std::span<const float> scores) {
  if (scores.empty()) return std::unexpected(model_error("sub_row should not be empty"));
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    if (!(scores[i] < scores[best])) best = i;
  }
  return best;
}

std::expected<std::unique_ptr<SegmentationModel>, AudioError> open_segmentation_model(
    const std::filesystem::path& model) {
  auto session = core::onnx::create_model_session(model);
  if (!session) return std::unexpected(onnx_error(session.error()));
  const auto names = core::onnx::collect_model_output_names(*session);
  auto output = core::onnx::select_model_output_name(names, "output");
  if (!output) return std::unexpected(onnx_error(output.error()));
  try {
    return std::make_unique<OnnxSegmentationModel>(std::move(*session), std::move(*output));
  } catch (const Ort::Exception& e) {
    return std::unexpected(model_error(e.what(), true));
  }
}

SegmentIterator::SegmentIterator(std::span<const float> samples, std::uint32_t sample_rate,
                                 std::unique_ptr<SegmentationModel> model, EmbeddingExtractorHandle extractor,
                                 EmbeddingManagerHandle manager)
    : samples_(samples.begin(), samples.end()),
      sample_rate_(sample_rate),
      model_(std::move(model)),
      extractor_(std::move(extractor)),
      manager_(std::move(manager)),
      window_length_(std::size_t{10} * sample_rate) {
  geometry_ = model_->geometry();
  frame_offset_ = geometry_.first;
  padded_ = samples_;
  padded_.resize(samples_.size() + (window_length_ - samples_.size() % window_length_), 0.0F);
}

std::optional<std::expected<SpeechSegment, AudioError>> SegmentIterator::pop_queue() {
  if (queue_.empty()) return std::nullopt;
  SpeechSegment s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

std::optional<std::expected<SpeechSegment, AudioError>> SegmentIterator::next() {
  if (auto s = pop_queue()) return s;
  while (window_start_ + 1 < padded_.size()) {
    auto done = run_window();
    // Also past a failing window: each window fails once at most.
    window_start_ += window_length_;
    if (!done) return std::unexpected(std::move(done).error());
    if (auto s = pop_queue()) return s;
  }
  if (!windows_done_) {
    windows_done_ = true;
    // Speech running to the end of the buffer is a region too.
    if (region_ != RegionKind::none) {
      region_ = RegionKind::none;
      if (auto e = emit_region(region_start_, frame_offset_); !e) {
        log::debug(kTarget, "speech at the end of the buffer lost: {}", e.error().to_string());
      }
    }
    if (auto s = pop_queue()) return s;
  }
  if (pending_) {
    SpeechSegment s = std::move(*pending_);
    pending_.reset();
    return s;
  }
  return std::nullopt;
}

std::expected<void, AudioError> SegmentIterator::run_window() {
  const std::span<const float> window(padded_.data() + window_start_,
                                      std::min(window_length_, padded_.size() - window_start_));
  auto classes = model_->classify(window);
  if (!classes) return std::unexpected(std::move(classes).error());
  // Offsets restart at every window, so later windows do not drift from the true positions.
  frame_offset_ = static_cast<std::int64_t>(window_start_) + geometry_.first;
  for (const std::size_t c : *classes) {
    const RegionKind kind = c > kOverlapClass ? RegionKind::overlap : RegionKind::single;
    if (c != 0) {
      if (region_ == RegionKind::none) {
        region_start_ = frame_offset_;
        region_ = kind;
      } else if (kind != region_) {
        const std::int64_t start = region_start_;
        const bool split = frame_offset_ - start >= kSplitMinimum;
        if (split) region_start_ = frame_offset_;
        region_ = kind;
        if (split) {
          if (auto e = emit_region(start, frame_offset_); !e) {
            // The rest of this window is skipped, so the region's end would never be seen.
            region_ = RegionKind::none;
            frame_offset_ += geometry_.step;
            return e;
          }
        }
      }
    } else if (region_ != RegionKind::none) {
      region_ = RegionKind::none;
      (void)emit_region(region_start_, frame_offset_);  // logged there; the region is lost
    }
    frame_offset_ += geometry_.step;
  }
  return {};
}

std::vector<float> SegmentIterator::piece_input(std::size_t start, std::size_t end) const {
  const std::size_t count = end - start;
  if (count >= kPieceMinimum)
    return {padded_.begin() + static_cast<std::ptrdiff_t>(start), padded_.begin() + static_cast<std::ptrdiff_t>(end)};
  // Too short for the embedding model: widened to the right, else to the left, else zero-filled.
  const std::size_t d = kPieceMinimum - count;
  auto at = [this](std::size_t i) { return padded_.begin() + static_cast<std::ptrdiff_t>(i); };
  if (end + d <= padded_.size()) return {at(start), at(start + kPieceMinimum)};
  if (start >= d) return {at(start - d), at(end)};
  std::vector<float> v(at(start), at(end));
  v.resize(kPieceMinimum, 0.0F);
  return v;
}

std::expected<void, AudioError> SegmentIterator::emit_region(std::int64_t region_start, std::int64_t end) {
  const auto n = static_cast<std::int64_t>(samples_.size());
  const std::int64_t first = n == 0 ? 0 : std::clamp<std::int64_t>(region_start, 0, n - 1);
  const std::int64_t last = std::min(n, std::max<std::int64_t>(end, 0));
  if (first >= last) return {};
  const auto piece_length = static_cast<std::int64_t>(2) * sample_rate_;
  std::vector<SpeechSegment> pieces;
  for (std::int64_t start = first; start < last;) {
    std::int64_t stop = std::min(last, start + piece_length);
    if (last - stop < static_cast<std::int64_t>(kPieceMinimum)) stop = last;
    std::vector<float> input = piece_input(static_cast<std::size_t>(start), static_cast<std::size_t>(stop));
    std::expected<std::vector<float>, AudioError> embedding =
        std::unexpected(model_error("no speaker embedding extractor"));
    if (extractor_ && extractor_->extractor) {
      const std::lock_guard lock(extractor_->mutex);
      embedding = extractor_->extractor->compute_embedding(input);
    }
    if (!embedding) {
      log::error(kTarget, "Failed to compute speaker embedding, skipping segment: {}", embedding.error().to_string());
      return std::unexpected(caused("speaker embedding extraction failed", embedding.error().to_string(),
                                    embedding.error().from_onnx_runtime));
    }
    std::optional<SpeakerId> id;
    if (manager_) {
      const std::lock_guard lock(manager_->mutex);
      id = manager_->manager.search_speaker(*embedding, kSpeakerThreshold);
    }
    SpeechSegment piece;
    piece.start = static_cast<double>(start) / sample_rate_;
    piece.end = static_cast<double>(stop) / sample_rate_;
    piece.samples = std::move(input);
    piece.speaker = id ? std::to_string(*id) : "?";
    piece.embedding = std::move(*embedding);
    piece.sample_rate = sample_rate_;
    pieces.push_back(std::move(piece));
    start = stop;
  }
  for (auto& p : pieces) merge_into_pending(std::move(p));
  return {};
}

void SegmentIterator::merge_into_pending(SpeechSegment piece) {
  if (!pending_) {
    pending_ = std::move(piece);
    return;
  }
  if (pending_->speaker == piece.speaker && piece.start - pending_->end <= kMergeGap) {
    pending_->end = piece.end;
    pending_->samples.insert(pending_->samples.end(), piece.samples.begin(), piece.samples.end());
    return;
  }
  queue_.push_back(std::move(*pending_));
  pending_ = std::move(piece);
}

std::expected<std::unique_ptr<SegmentIterator>, AudioError> get_segments(std::span<const float> samples,
                                                                         std::uint32_t sample_rate,
                                                                         const std::filesystem::path& model,
                                                                         EmbeddingExtractorHandle extractor,
                                                                         EmbeddingManagerHandle manager) {
  if (sample_rate == 0) return std::unexpected(model_error("speaker segmentation needs a positive sample rate"));
  auto seg = open_segmentation_model(model);
  if (!seg) return std::unexpected(std::move(seg).error());
  return std::make_unique<SegmentIterator>(samples, sample_rate, std::move(*seg), std::move(extractor),
                                           std::move(manager));
}

std::expected<std::unique_ptr<SegmentIterator>, AudioError> segment_speakers(std::span<const float> samples,
                                                                             const std::filesystem::path& model,
                                                                             EmbeddingExtractorHandle extractor,
                                                                             EmbeddingManagerHandle manager) {
  return get_segments(samples, 16000, model, std::move(extractor), std::move(manager));
}

std::expected<std::unique_ptr<SpeechSegmentSource>, AudioError> SpeakerSegmentation::segment(
    std::span<const float> samples, const std::filesystem::path& model) {
  auto it = get_segments(samples, 16000, model, extractor_, manager_);
  if (!it) return std::unexpected(std::move(it).error());
  return std::unique_ptr<SpeechSegmentSource>(std::move(*it));
}

}  // namespace vistrel::audio::speaker
