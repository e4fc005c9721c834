#include "vistrel/redact/rfdetr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <sys/stat.h>

#include "vistrel/core/onnx/session.hpp"
#include "vistrel/redact/image/codec.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::redact {
namespace fs = std::filesystem;
namespace {

constexpr std::array<float, 3> kMean{0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kStd{0.229f, 0.224f, 0.225f};

// Model classes 0..11 in order; the 13th logit is not read.
constexpr std::array<RedactionCategory, 12> kClassCategory{
    RedactionCategory::Person,  RedactionCategory::Email,   RedactionCategory::Phone, RedactionCategory::Address,
    RedactionCategory::Url,     RedactionCategory::Company, RedactionCategory::Repo,  RedactionCategory::Handle,
    RedactionCategory::Channel, RedactionCategory::Id,      RedactionCategory::Date,  RedactionCategory::Secret,
};

RedactError runtime_error(std::string message) { return RedactError{RedactError::Runtime{std::move(message)}, {}}; }

std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;  // NaN and negatives
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

// The first input as text: element type, shape (symbolic dimensions as -1) and the symbolic names.
std::string describe_first_input(const Ort::Session& session) {
  if (session.GetInputCount() == 0) return {};
  auto info = session.GetInputTypeInfo(0);
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) return "non-tensor";
  auto tensor = info.GetTensorTypeAndShapeInfo();
  std::string out = fmt::format("element type {} shape [", static_cast<int>(tensor.GetElementType()));
  const auto dims = tensor.GetShape();
  for (std::size_t i = 0; i < dims.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", dims[i]);
  out += "] symbolic [";
  std::vector<const char*> names(dims.size(), nullptr);
  if (!dims.empty()) tensor.GetSymbolicDimensions(names.data(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", names[i] ? names[i] : "");
  return out + "]";
}

}  // namespace

std::expected<bool, RedactError> verify_model_digest(const fs::path& path) {
  const auto source = models::ModelSource::from_env();
  auto pin = source.pinned(models::kRfDetrModelFile);
  if (!pin) {
    return std::unexpected(
        RedactError{RedactError::Unavailable{models::unpinned_message(models::kRfDetrModelFile.file_name)}, {}});
  }
  return models::file_sha256_matches(path, *pin);
}

std::uint32_t resolve_input_side(std::uint32_t configured, std::string_view description) {
  if (configured != 0) return configured;
  if (description.empty()) return 384;
  for (std::string_view side : {"320", "384", "512"}) {
    if (description.find(side) != std::string_view::npos)
      return static_cast<std::uint32_t>(std::stoul(std::string(side)));
  }
  return 384;
}

int rfdetr_intra_threads(unsigned processors) {
  if (processors == 0) return 2;
  return std::max(1, static_cast<int>(processors / 2));
}

std::vector<ImageDetection> decode_detections(std::span<const float> logits, std::span<const float> boxes,
                                              std::uint32_t width, std::uint32_t height, float score_threshold) {
  std::vector<ImageDetection> out;
  const std::size_t queries = std::min(logits.size() / kRfDetrLogits, boxes.size() / 4);
  const double W = width, H = height;
  for (std::size_t q = 0; q < queries; ++q) {
    float best = -std::numeric_limits<float>::infinity();
    std::size_t best_class = 0;
    for (std::size_t i = 0; i < kClassCategory.size(); ++i) {
      const float score = 1.0f / (1.0f + std::exp(-logits[q * kRfDetrLogits + i]));
      if (score > best) {
        best = score;
        best_class = i;
      }
    }
    if (!(best >= score_threshold)) continue;
    const double cx = boxes[q * 4], cy = boxes[q * 4 + 1], w = boxes[q * 4 + 2], h = boxes[q * 4 + 3];
    const double pw = std::max(w * W, 0.0);
    if (!(pw > 0)) continue;
    const double ph = std::max(h * H, 0.0);
    if (!(ph > 0)) continue;
    const double x = std::max((cx - w / 2) * W, 0.0);
    const double y = std::max((cy - h / 2) * H, 0.0);
    out.push_back(ImageDetection{.x = to_u32(x),
                                 .y = to_u32(y),
                                 .width = to_u32(pw),
                                 .height = to_u32(ph),
                                 .category = kClassCategory[best_class],
                                 .score = best});
  }
  return out;
}

RfDetrDetector::~RfDetrDetector() = default;

std::expected<std::shared_ptr<RfDetrDetector>, RedactError> rfdetr_load(const RfDetrConfig& config) {
  if (struct stat st{}; ::stat(config.model_path.c_str(), &st) != 0) {
    return std::unexpected(RedactError{
        RedactError::Unavailable{fmt::format("RF-DETR model not found at {}", config.model_path.string())}, {}});
  }
  const int threads = rfdetr_intra_threads(std::thread::hardware_concurrency());
  auto session = core::onnx::create_model_session(config.model_path, {.intra_op = threads, .inter_op = 1});
  if (!session) {
    if (session.error().kind == core::onnx::OnnxErrorKind::aborted) {
      return std::unexpected(
          runtime_error(fmt::format("rfdetr session initialisation panicked: {}", session.error().message)));
    }
    return std::unexpected(runtime_error(fmt::format("rfdetr session creation: {}", session.error().message)));
  }
  auto det = std::shared_ptr<RfDetrDetector>(new RfDetrDetector());
  det->config_ = config;
  det->session_ = std::make_unique<Ort::Session>(std::move(*session));
  try {
    const Ort::Session& s = *det->session_;
    det->side_ = resolve_input_side(config.input_size, describe_first_input(s));
    Ort::AllocatorWithDefaultOptions alloc;
    if (s.GetInputCount() == 0)
      return std::unexpected(runtime_error("rfdetr session creation: the model has no input"));
    det->input_name_ = s.GetInputNameAllocated(0, alloc).get();
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(fmt::format("rfdetr session creation: {}", e.what())));
  }
  det->output_names_ = core::onnx::collect_model_output_names(*det->session_);
  if (det->side_ == 0 || det->side_ > 4096) {
    return std::unexpected(
        runtime_error(fmt::format("rfdetr session creation: input side {} is out of range", det->side_)));
  }
  return det;
}

boost::asio::awaitable<std::expected<std::vector<ImageDetection>, RedactError>> RfDetrDetector::detect(ImageRef image) {
  auto job = [this, image] {
    return detect_blocking(std::span<const std::uint8_t>(image.data, image.size), image.label);
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

std::expected<std::vector<ImageDetection>, RedactError> RfDetrDetector::detect_blocking(
    std::span<const std::uint8_t> encoded, std::string_view label) const {
  auto decoded = image::decode_rgb(encoded);
  if (!decoded) return std::unexpected(runtime_error(fmt::format("open {}: {}", label, decoded.error())));
  const std::uint32_t W = decoded->width, H = decoded->height;
  const image::RgbImage resized = image::resize_triangle(*decoded, side_, side_);
  decoded->pixels = {};  // the full-size copy is not needed any more

  const std::size_t plane = static_cast<std::size_t>(side_) * side_;
  std::vector<float> input(plane * 3);
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t k = 0; k < 3; ++k) {
      input[k * plane + p] = (resized.pixels[p * 3 + k] / 255.0f - kMean[k]) / kStd[k];
    }
  }

  std::lock_guard held(lock_);
  const std::array<std::int64_t, 4> shape{1, 3, side_, side_};
  Ort::Value tensor{nullptr};
  try {
    const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape.data(), shape.size());
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(fmt::format("ort tensor view: {}", e.what())));
  }
  std::vector<const char*> out_names;
  for (const auto& n : output_names_) out_names.push_back(n.c_str());
  const char* in_name = input_name_.c_str();
  std::vector<Ort::Value> results;
  try {
    results = session_->Run(Ort::RunOptions{nullptr}, &in_name, &tensor, 1, out_names.data(), out_names.size());
  } catch (const Ort::Exception& e) {
    return std::unexpected(runtime_error(fmt::format("ort run: {}", e.what())));
  }

  std::span<const float> logits, boxes;
  bool have_logits = false, have_boxes = false;
  for (auto& value : results) {
    std::vector<std::int64_t> dims;
    const float* data = nullptr;
    std::size_t count = 0;
    try {
      auto info = value.GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return std::unexpected(runtime_error("extract output: the output is not a float tensor"));
      }
      dims = info.GetShape();
      count = info.GetElementCount();
      data = value.GetTensorData<float>();
    } catch (const Ort::Exception& e) {
      return std::unexpected(runtime_error(fmt::format("extract output: {}", e.what())));
    }
    if (dims.size() != 3) continue;
    if (dims[2] == 4) {
      boxes = std::span(data, count);
      have_boxes = true;
    }
    if (dims[2] == static_cast<std::int64_t>(kRfDetrLogits)) {
      logits = std::span(data, count);
      have_logits = true;
    }
  }
  if (!have_boxes) return std::unexpected(runtime_error("missing boxes output"));
  if (!have_logits) return std::unexpected(runtime_error("missing logits output"));
  // Fewer queries than the model contract's 300 would read past the outputs: refuse them.
  if (logits.size() < kRfDetrQueries * kRfDetrLogits || boxes.size() < kRfDetrQueries * 4) {
    return std::unexpected(
        runtime_error(fmt::format("rfdetr outputs hold {} logits and {} box values, fewer than {} queries",
                                  logits.size(), boxes.size(), kRfDetrQueries)));
  }
  return decode_detections(logits.first(kRfDetrQueries * kRfDetrLogits), boxes.first(kRfDetrQueries * 4), W, H,
                           config_.score_threshold);
}

}  // namespace vistrel::redact
