#include "vistrel/audio/speaker/embedding_extractor.hpp"

#include <array>
#include <limits>

#include "vistrel/audio/speaker/fbank.hpp"
#include "vistrel/core/onnx/session.hpp"

#include "speaker_errors.hpp"

namespace vistrel::audio::speaker {
using detail::caused;
using detail::model_error;
using detail::onnx_error;

struct EmbeddingExtractor::Impl {
  explicit Impl(Ort::Session s) : session(std::move(s)) {}
  Ort::Session session;
  std::string output_name;
  std::string input_name = "feats";
  FbankComputer fbank;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

EmbeddingExtractor::EmbeddingExtractor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddingExtractor::~EmbeddingExtractor() = default;

std::expected<std::unique_ptr<EmbeddingExtractor>, AudioError> EmbeddingExtractor::open(
    const std::filesystem::path& model) {
  auto session = core::onnx::create_model_session(model);
  if (!session) return std::unexpected(onnx_error(session.error()));
  return from_session(std::move(*session));
}

std::expected<std::unique_ptr<EmbeddingExtractor>, AudioError> EmbeddingExtractor::from_session(Ort::Session session) {
  const auto names = core::onnx::collect_model_output_names(session);
  auto name = core::onnx::select_model_output_name(names, "embs");
  if (!name) return std::unexpected(onnx_error(name.error()));
  auto impl = std::make_unique<Impl>(std::move(session));
  impl->output_name = std::move(*name);
  return std::unique_ptr<EmbeddingExtractor>(new EmbeddingExtractor(std::move(impl)));
}

std::expected<std::vector<float>, AudioError> EmbeddingExtractor::compute_embedding(std::span<const float> samples) {
  auto& m = *impl_;
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(caused("compute_fbank failed", "samples len"));
  }
  auto features = compute_fbank(m.fbank, samples);
  if (!features) return std::unexpected(std::move(features).error());
  try {
    const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(features->frames),
                                            static_cast<std::int64_t>(kFbankMelBins)};
    Ort::Value input = Ort::Value::CreateTensor<float>(m.memory, features->values.data(), features->values.size(),
                                                       shape.data(), shape.size());
    const char* in_names[] = {m.input_name.c_str()};
    const char* out_names[] = {m.output_name.c_str()};
    std::vector<Ort::Value> out;
    try {
      out = m.session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    } catch (const Ort::Exception& e) {
      return std::unexpected(onnx_error(core::onnx::from_exception(e)));
    }
    if (out.empty() || !out[0].IsTensor()) return std::unexpected(model_error("Output tensor not found"));
    const auto info = out[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return std::unexpected(caused("Failed to extract tensor", "tensor element type is not float"));
    }
    const float* data = out[0].GetTensorData<float>();
    return std::vector<float>(data, data + info.GetElementCount());
  } catch (const Ort::Exception& e) {
    return std::unexpected(caused("Failed to extract tensor", e.what(), true));
  }
}

}  // namespace vistrel::audio::speaker
