#pragma once
// Where the speech model files live: "${XDG_CACHE_HOME:-$HOME/.cache}/vistrel/{vad,models}",
// outside the data folder. Nothing here creates a folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/audio/error.hpp"

namespace vistrel::audio::models {

// "${XDG_CACHE_HOME:-$HOME/.cache}/vistrel"; "failed to get cache dir" without either variable.
std::expected<std::filesystem::path, AudioError> vistrel_cache_dir();
// .../vistrel/vad (the Silero model).
std::expected<std::filesystem::path, AudioError> vad_model_dir();
// .../vistrel/models (the speaker models).
std::expected<std::filesystem::path, AudioError> models_cache_dir();

// One model file of the manifest: where it lies below the model base URL and, when pinned, its
// SHA-256.
struct ManifestEntry {
  std::string_view file_name;  // the name on disk and in every text
  std::string_view path;       // below the base URL
  std::optional<std::string_view> sha256;
};

inline constexpr ManifestEntry kSileroVad{"silero_vad_v5.onnx", "src/silero_vad/data/silero_vad.onnx",
                                          "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3"};
inline constexpr ManifestEntry kSegmentation{
    "segmentation-3.0.onnx", "raw/refs/heads/main/crates/vistrel-audio/models/pyannote/segmentation-3.0.onnx",
    std::nullopt};
inline constexpr ManifestEntry kEmbedding{
    "wespeaker_en_voxceleb_CAM++.onnx",
    "raw/refs/heads/main/crates/vistrel-audio/models/pyannote/wespeaker_en_voxceleb_CAM++.onnx", std::nullopt};

// VISTREL_MODEL_BASE_URL when set, else the build's base (a neutral placeholder until a build names it).
std::string model_base_url();
// The entry's URL: base + "/" + path.
std::string model_url(const ManifestEntry& entry);

}  // namespace vistrel::audio::models
