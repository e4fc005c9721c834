#include "vistrel/ambrisk/speech_model.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vistrel::ambrisk {

std::string_view kind_name(SpeechModelErrorKind kind) {
  switch (kind) {
    case SpeechModelErrorKind::Onnx:
      return "Onnx";
    case SpeechModelErrorKind::ModelNotFound:
      return "ModelNotFound";
    case SpeechModelErrorKind::NotCached:
      return "NotCached";
    case SpeechModelErrorKind::DownloadFailed:
      return "DownloadFailed";
    case SpeechModelErrorKind::Other:
      return "Other";
  }
  return "Other";
}

SpeechModelError speech_model_error(SpeechModelErrorKind kind, std::string payload) {
  SpeechModelError e;
  e.kind = kind;
  switch (kind) {
    case SpeechModelErrorKind::Onnx:
      e.message = fmt::format("onnx runtime: {}", payload);
      break;
    case SpeechModelErrorKind::ModelNotFound:
      e.message = fmt::format("model not found: {}", payload);
      break;
    case SpeechModelErrorKind::NotCached:
      e.message = fmt::format("model not in Hugging Face cache yet: {}", payload);
      break;
    case SpeechModelErrorKind::DownloadFailed:
      e.message = fmt::format("download failed: {}", payload);
      break;
    case SpeechModelErrorKind::Other:
      e.message = payload;
      break;
  }
  e.payload = std::move(payload);
  return e;
}

std::expected<std::vector<float>, SpeechModelError> resample_linear_16k(const float* samples, std::size_t count,
                                                                        std::uint32_t sample_rate) {
  if (sample_rate == 0) return std::unexpected(other_error("invalid sample rate: 0"));
  if (count == 0) return std::vector<float>{};
  const double ratio = 16000.0 / static_cast<double>(sample_rate);
  const auto out_len = static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(count)));
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double p = static_cast<double>(i) / ratio;
    // p stays below count for every i < ceil(ratio * n); the clamp guards the last rounding step.
    const auto k = std::min(static_cast<std::size_t>(std::floor(p)), count - 1);
    const auto k2 = std::min(k + 1, count - 1);
    const auto f = static_cast<float>(p - static_cast<double>(k));
    out[i] = (1.0f - f) * samples[k] + f * samples[k2];
  }
  return out;
}

}  // namespace vistrel::ambrisk
