#pragma once
// The RF-DETR image detector: an object-detection model over ONNX Runtime that finds the regions
// of a screen image showing personal data. Input [1, 3, N, N] float (RGB planes, ImageNet mean and
// std); outputs [1, Q, 13] class logits and [1, Q, 4] boxes (centre x, centre y, width, height as
// fractions of the image). Inference runs on the blocking pool, one at a time per detector.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/redact/models/model_files.hpp"
#include "vistrel/redact/redaction.hpp"

namespace Ort {
struct Session;
}

namespace vistrel::redact {

using models::RfDetrConfig;

inline constexpr std::size_t kRfDetrQueries = 300;
inline constexpr std::size_t kRfDetrLogits = 13;

// Whether the model file's SHA-256 is the pinned one (ModelSource::from_env). Runtime "read {}: {}"
// when the file cannot be read; Unavailable with the unpinned text when no digest is pinned.
std::expected<bool, RedactError> verify_model_digest(const std::filesystem::path& path);

// The input side: `configured` when not 0; 384 for a model without inputs (empty description);
// else the first of "320", "384", "512" found in the first input's description; else 384.
std::uint32_t resolve_input_side(std::uint32_t configured, std::string_view first_input_description);

// Intra-op threads: processors / 2, at least 1; 2 when the count is unknown (0).
int rfdetr_intra_threads(unsigned processors);

// Decodes Q queries of logits [Q * 13] and boxes [Q * 4] for an image of width x height.
std::vector<ImageDetection> decode_detections(std::span<const float> logits, std::span<const float> boxes,
                                              std::uint32_t width, std::uint32_t height, float score_threshold);

class RfDetrDetector final : public ImagePiiDetector {
 public:
  ~RfDetrDetector() override;
  std::string_view name() const override { return "rfdetr"; }
  std::uint32_t version() const override { return 12; }
  // Runs detect_blocking on the blocking pool.
  boost::asio::awaitable<std::expected<std::vector<ImageDetection>, RedactError>> detect(ImageRef image) override;
  // The whole detection on the calling thread; `label` names the image in the decode error.
  std::expected<std::vector<ImageDetection>, RedactError> detect_blocking(std::span<const std::uint8_t> encoded,
                                                                          std::string_view label) const;
  std::uint32_t input_side() const { return side_; }
  const RfDetrConfig& config() const { return config_; }

 private:
  friend std::expected<std::shared_ptr<RfDetrDetector>, RedactError> rfdetr_load(const RfDetrConfig& config);
  RfDetrDetector() = default;
  RfDetrConfig config_;
  std::unique_ptr<Ort::Session> session_;
  std::string input_name_;
  std::vector<std::string> output_names_;
  std::uint32_t side_ = 384;
  mutable std::mutex lock_;
};

// Unavailable "RF-DETR model not found at {}" when the file is not there; Runtime for a session
// that cannot be made.
std::expected<std::shared_ptr<RfDetrDetector>, RedactError> rfdetr_load(const RfDetrConfig& config);

}  // namespace vistrel::redact
