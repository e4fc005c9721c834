#pragma once
// The local redaction models' files: where they live (under the home folder, whatever data folder
// the engine uses), the digests they are checked against, and the "ensure" operations that fetch
// a missing or damaged file. A file is fetched or used only when its digest is pinned, in the
// manifest rows below or in the override file named by VISTREL_MODEL_MANIFEST; nothing is
// requested unless VISTREL_MODEL_BASE_URL names where the files are.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/download/manifest.hpp"
#include "vistrel/redact/redaction.hpp"

namespace vistrel::redact::models {

using core::download::ManifestEntry;

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Whether the file's SHA-256 equals `expected_hex` byte for byte (so upper case never matches).
// The file is streamed, never held whole. Runtime "read <path>: <error>" when it cannot be read.
std::expected<bool, RedactError> file_sha256_matches(const std::filesystem::path& path, std::string_view expected_hex);

// "$HOME/.vistrel/models", or ".vistrel/models" when HOME is unset or empty.
std::filesystem::path models_dir();
std::filesystem::path onnx_text_model_dir();     // models_dir() / "v45_phase5_pruned"
std::filesystem::path pellusk_checkpoint_dir();  // models_dir() / "pellusk-v6"

// The image detector's settings.
struct RfDetrConfig {
  std::filesystem::path model_path;
  std::uint32_t input_size = 0;  // 0: the model decides
  float score_threshold = 0.5f;
};
// models_dir() / "rfdetr_v12.onnx", the side from the model, threshold 0.5.
RfDetrConfig rfdetr_default_config();

// The manifest rows of the three model sets (paths below the model base URL; the digests are
// unpinned in this build: the override file pins them).
inline constexpr ManifestEntry kOnnxTextModelFiles[] = {
    {"model_quantized.onnx", "pii-redactor/resolve/main/v45_phase5_pruned/model_quantized.onnx", std::nullopt},
    {"tokenizer.json", "pii-redactor/resolve/main/v45_phase5_pruned/tokenizer.json", std::nullopt},
    {"config.json", "pii-redactor/resolve/main/v45_phase5_pruned/config.json", std::nullopt},
    {"remap.json", "pii-redactor/resolve/main/v45_phase5_pruned/remap.json", std::nullopt},
};
inline constexpr ManifestEntry kPelluskCheckpointFiles[] = {
    {"config.json", "pii-text-redactor/resolve/v6/config.json", std::nullopt},
    {"model.safetensors", "pii-text-redactor/resolve/v6/model.safetensors", std::nullopt},
};
inline constexpr ManifestEntry kRfDetrModelFile{"rfdetr_v12.onnx", "pii-image-redactor/resolve/main/rfdetr_v12.onnx",
                                                std::nullopt};

// Where files come from and which digests hold, read once per operation.
struct ModelSource {
  std::optional<std::string> base_url;      // no base: nothing is requested
  std::map<std::string, std::string> pins;  // manifest path -> digest, over the rows' own
  std::chrono::seconds stall_timeout{60};   // a transfer that moves no byte this long fails
  // Asked a few times a second during a transfer: true ends it (the engine is stopping), so a
  // first run's download never holds the shutdown.
  std::function<bool()> stopped;
  // VISTREL_MODEL_BASE_URL (trailing "/" dropped; unset or empty: none) and the override file
  // named by VISTREL_MODEL_MANIFEST. An override that cannot be read pins nothing; the reason
  // comes back in `override_error` for the caller to log.
  static ModelSource from_env();
  std::optional<std::string> override_error;

  // The pinned digest of a row: the override's, else the row's own.
  std::optional<std::string> pinned(const ManifestEntry& entry) const;
};

// The override file: a JSON object of manifest path -> lower-case hex digest.
std::expected<std::map<std::string, std::string>, std::string> read_manifest_override(
    const std::filesystem::path& path);

// "no pinned digest for {file}; not loading it (set it in the model manifest)"
std::string unpinned_message(std::string_view file_name);

// Makes sure each file of the set is in `folder` and matches its pinned digest, downloading
// what is missing or damaged. Unavailable when a file has no pinned digest, or is missing with
// no base URL; Runtime for every other failure (texts as logged). Hashing and downloads run on
// the blocking pool.
boost::asio::awaitable<std::expected<void, RedactError>> ensure_onnx_text_model(std::filesystem::path folder,
                                                                                ModelSource source);
boost::asio::awaitable<std::expected<void, RedactError>> ensure_pellusk_checkpoint(std::filesystem::path folder,
                                                                                   ModelSource source);
boost::asio::awaitable<std::expected<void, RedactError>> ensure_rfdetr_model(std::filesystem::path model_path,
                                                                             ModelSource source);

}  // namespace vistrel::redact::models
