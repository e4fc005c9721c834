#pragma once
// whisper.cpp behind the runtime: context parameters, loading, states. Private to the library.
#include <expected>
#include <filesystem>
#include <string>

#include <whisper.h>

#include "vistrel/audio/transcription/engine.hpp"

namespace vistrel::audio::detail {

// GPU on, flash attention off, device 0, no DTW; logs the GPU line once per call.
whisper_context_params runtime_whisper_context_params();

// The model file as a context without a state. Blocking. The error is the cause's text.
std::expected<WhisperContextHandle, std::string> load_whisper_context(const std::filesystem::path& path,
                                                                      const whisper_context_params& params);

// A fresh state of the context, or null when whisper.cpp gives none.
WhisperStateHandle new_whisper_state(whisper_context* context);

}  // namespace vistrel::audio::detail
