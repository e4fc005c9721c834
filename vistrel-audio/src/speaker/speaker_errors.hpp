#pragma once
// The speaker models' error values: a model error, one with a cause ("outer: cause"), and an
// ONNX Runtime error carried over.
#include <string>
#include <string_view>

#include "vistrel/audio/error.hpp"
#include "vistrel/core/onnx/session.hpp"

namespace vistrel::audio::speaker::detail {

inline AudioError model_error(std::string message, bool from_ort = false) {
  AudioError e = audio_error(AudioErrorKind::model, std::move(message));
  e.from_onnx_runtime = from_ort;
  return e;
}

inline AudioError caused(std::string_view outer, std::string cause, bool from_ort = false) {
  AudioError e = model_error(std::move(cause), from_ort);
  e.context = std::string(outer);
  return e;
}

inline AudioError onnx_error(const core::onnx::OnnxError& e) {
  return model_error(e.to_string(), e.from_onnx_runtime());
}

}  // namespace vistrel::audio::speaker::detail
