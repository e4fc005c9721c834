#pragma once
// The speech-model library's shared surface: the model interface, its transcript, the one error
// type every operation returns, and the linear resampler to 16 kHz.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::ambrisk {

enum class SpeechModelErrorKind : std::uint8_t {
  Onnx,            // payload: ONNX Runtime's error text
  ModelNotFound,   // payload: text
  NotCached,       // payload: the model name
  DownloadFailed,  // payload: text
  Other,           // payload: the whole text
};
std::string_view kind_name(SpeechModelErrorKind kind);

struct SpeechModelError {
  SpeechModelErrorKind kind = SpeechModelErrorKind::Other;
  std::string payload;
  std::string message;  // the kind's text with the payload in place ("model not found: x")
  std::string context;

  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<SpeechModelError>);

// The error of that kind and payload, its message filled in.
SpeechModelError speech_model_error(SpeechModelErrorKind kind, std::string payload);
inline SpeechModelError onnx_error(std::string what) {
  return speech_model_error(SpeechModelErrorKind::Onnx, std::move(what));
}
inline SpeechModelError model_not_found(std::string what) {
  return speech_model_error(SpeechModelErrorKind::ModelNotFound, std::move(what));
}
inline SpeechModelError not_cached(std::string model) {
  return speech_model_error(SpeechModelErrorKind::NotCached, std::move(model));
}
inline SpeechModelError download_failed(std::string what) {
  return speech_model_error(SpeechModelErrorKind::DownloadFailed, std::move(what));
}
inline SpeechModelError other_error(std::string what) {
  return speech_model_error(SpeechModelErrorKind::Other, std::move(what));
}

// One piece of a transcript: its text exactly as it went into the untrimmed transcript (leading
// space included) and its span in seconds from the buffer's start.
struct TimedText {
  std::string text;
  double start = 0;
  double end = 0;
  bool operator==(const TimedText&) const = default;
};

struct ModelTranscript {
  std::string text;               // trimmed of white space at both ends
  std::vector<TimedText> pieces;  // in time order
};

// A loaded model. Owned by one handle; may move between threads, used by one caller at a time.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // Mono float samples at any positive rate; implementations resample to 16 kHz themselves.
  virtual std::expected<ModelTranscript, SpeechModelError> transcribe(const float* samples, std::size_t count,
                                                                      std::uint32_t sample_rate) = 0;
  virtual std::string_view name() const = 0;
};

// Linear interpolation to 16 kHz, no anti-alias filter: ceil(n * 16000 / rate) samples. An empty
// input gives an empty output; a rate of 0 is refused ("invalid sample rate: 0").
std::expected<std::vector<float>, SpeechModelError> resample_linear_16k(const float* samples, std::size_t count,
                                                                        std::uint32_t sample_rate);

}  // namespace vistrel::ambrisk
