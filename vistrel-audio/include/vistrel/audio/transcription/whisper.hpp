#pragma once
// The whisper model files in the model-hub cache, and the language whisper decodes in.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vistrel/core/language.hpp"
#include "vistrel/core/transcription_engine.hpp"

namespace vistrel::audio {

// The cached file of the choice (the whisper file table), or none. Reads only the disk.
std::optional<std::filesystem::path> whisper_model_path(core::AudioTranscriptionEngine engine);

// One configured language: its code, probabilities unread. Otherwise the most probable whisper
// language (the lower id on a tie) among the configured ones (two-letter names only), or among
// all when none is configured; none for an empty list.
std::optional<std::string_view> whisper_detect_language(std::span<const float> probabilities,
                                                        std::span<const core::Language> languages);

}  // namespace vistrel::audio
