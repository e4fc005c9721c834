#include "vistrel/core/transcription_engine.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace vistrel::core {
namespace {

using E = AudioTranscriptionEngine;

constexpr std::array<std::string_view, kAudioTranscriptionEngineCount> kDisplay{
    "Deepgram",
    "WhisperTiny",
    "WhisperTinyQuantized",
    "WhisperLargeV3Turbo",
    "WhisperLargeV3TurboQuantized",
    "WhisperLargeV3",
    "WhisperLargeV3Quantized",
    "OpenAICompatible",
    "Qwen3Asr",
    "Parakeet",
    "ParakeetMlx",
    "Disabled",
};

constexpr std::array<std::pair<std::string_view, E>, 14> kNames{{
    {"deepgram", E::Deepgram},
    {"vistrel-cloud", E::Deepgram},
    {"whisper-tiny", E::WhisperTiny},
    {"whisper-tiny-quantized", E::WhisperTinyQuantized},
    {"whisper-large-v3-turbo", E::WhisperLargeV3Turbo},
    {"whisper-large-v3-turbo-quantized", E::WhisperLargeV3TurboQuantized},
    {"whisper-large", E::WhisperLargeV3},
    {"whisper-large-quantized", E::WhisperLargeV3Quantized},
    {"openai-compatible", E::OpenAICompatible},
    {"qwen3-asr", E::Qwen3Asr},
    {"parakeet", E::Parakeet},
    {"parakeet-tdt-0.6b-v2", E::Parakeet},
    {"parakeet-mlx", E::ParakeetMlx},
    {"disabled", E::Disabled},
}};

}  // namespace

std::string_view display_name(AudioTranscriptionEngine engine) noexcept {
  return kDisplay[static_cast<std::size_t>(engine)];
}

std::string_view kind_name(TranscriptionEngineErrorKind kind) {
  switch (kind) {
    case TranscriptionEngineErrorKind::unknown_engine:
      return "unknown_engine";
  }
  return "unknown_engine";
}

std::expected<AudioTranscriptionEngine, TranscriptionEngineError> parse_transcription_engine(std::string_view name) {
  for (const auto& [text, engine] : kNames) {
    if (name == text) return engine;
  }
  return std::unexpected(TranscriptionEngineError{TranscriptionEngineErrorKind::unknown_engine, std::string(name),
                                                  fmt::format("unknown audio engine: {}", name)});
}

}  // namespace vistrel::core
