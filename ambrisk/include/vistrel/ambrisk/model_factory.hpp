#pragma once
// The factory the engine runtime asks for a model by name, and the front it calls per buffer.
// Both block; run them on a blocking worker.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "vistrel/ambrisk/model_files.hpp"
#include "vistrel/ambrisk/speech_model.hpp"

namespace vistrel::ambrisk {

// Owns one loaded model; releasing it releases the model.
struct SpeechModelHandle {
  std::unique_ptr<SpeechModel> model;
};

// "parakeet-tdt-0.6b-v2", "parakeet-tdt-0.6b-v3" or "qwen3-asr-0.6b-velmora", from files already
// in the hub cache (NotCached otherwise); never downloads.
std::expected<SpeechModelHandle, SpeechModelError> load_speech_model(std::string_view name);
std::expected<SpeechModelHandle, SpeechModelError> load_speech_model(std::string_view name,
                                                                     const ModelLoaders& loaders);

// The model on 16 kHz samples: resampled first unless the rate is 16000 already.
std::expected<ModelTranscript, SpeechModelError> transcribe_at_16k(SpeechModelHandle& handle, const float* samples,
                                                                   std::size_t count, std::uint32_t sample_rate);

}  // namespace vistrel::ambrisk
