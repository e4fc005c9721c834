#include "vistrel/settings/value_sets.hpp"

namespace vistrel::settings {

core::AudioTranscriptionEngine to_core_engine(CliAudioTranscriptionEngine engine) noexcept {
  using C = CliAudioTranscriptionEngine;
  using E = core::AudioTranscriptionEngine;
  switch (engine) {
    case C::Deepgram:
      return E::Deepgram;
    case C::WhisperTiny:
      return E::WhisperTiny;
    case C::WhisperTinyQuantized:
      return E::WhisperTinyQuantized;
    case C::WhisperLarge:
      return E::WhisperLargeV3;
    case C::WhisperLargeQuantized:
      return E::WhisperLargeV3Quantized;
    case C::WhisperLargeV3Turbo:
      return E::WhisperLargeV3Turbo;
    case C::WhisperLargeV3TurboQuantized:
      return E::WhisperLargeV3TurboQuantized;
    case C::OpenAiCompatible:
      return E::OpenAICompatible;
    case C::Qwen3Asr:
      return E::Qwen3Asr;
    case C::Parakeet:
      return E::Parakeet;
    case C::Disabled:
      return E::Disabled;
  }
  return E::Disabled;
}

}  // namespace vistrel::settings
