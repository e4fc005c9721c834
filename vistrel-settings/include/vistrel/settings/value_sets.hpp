#pragma once
// The transcription and retention choices the command line offers and the API reads back.
// Their names and help texts (the command line's value sets) stay with the command line.
#include <cstdint>

#include "vistrel/core/transcription_engine.hpp"

namespace vistrel::settings {

// `--audio-transcription-engine`: the eleven names the command line offers, in help order.
enum class CliAudioTranscriptionEngine : std::uint8_t {
  Deepgram,
  WhisperTiny,
  WhisperTinyQuantized,
  WhisperLarge,
  WhisperLargeQuantized,
  WhisperLargeV3Turbo,
  WhisperLargeV3TurboQuantized,
  OpenAiCompatible,
  Qwen3Asr,
  Parakeet,
  Disabled,
};

// The engine the choice selects ("whisper-large" is WhisperLargeV3).
core::AudioTranscriptionEngine to_core_engine(CliAudioTranscriptionEngine engine) noexcept;

enum class TranscriptionMode : std::uint8_t { Realtime, Batch };
enum class RetentionMode : std::uint8_t { Media, All };

}  // namespace vistrel::settings
