#pragma once
// The audio code's one error type: a text a user or a log can read, with a kind for callers that
// branch on it.
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::audio {

// ffmpeg_missing: no ffmpeg executable at all; too_long: the audio passed a decode's length bound.
enum class AudioErrorKind : std::uint8_t {
  vad,
  model,
  download,
  ffmpeg,
  resample,
  device,
  io,
  transcription,
  ffmpeg_missing,
  too_long
};
std::string_view kind_name(AudioErrorKind kind);

struct AudioError {
  AudioErrorKind kind = AudioErrorKind::device;
  std::string message;
  std::string context;
  // The failure came from ONNX Runtime (a model file it cannot load).
  bool from_onnx_runtime = false;

  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<AudioError>);

inline AudioError audio_error(AudioErrorKind kind, std::string message) {
  AudioError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace vistrel::audio
