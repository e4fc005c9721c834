#pragma once
// Where each model family's files live on the model hub, finding them in the local hub cache
// (disk only), and the background prefetch that downloads them and loads the model once to prove
// them. Loading never downloads; the prefetch is how files get into the cache.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/ambrisk/speech_model.hpp"
#include "vistrel/core/http_client.hpp"

namespace vistrel::ambrisk {

inline constexpr std::string_view kRevision = "main";
inline constexpr std::string_view kQwenRepository = "Qwen/Qwen3-ASR-0.6B";
inline constexpr std::string_view kQwenModelName = "qwen3-asr-0.6b-velmora";

// The account that publishes the Parakeet ONNX repositories (a build setting).
std::string parakeet_publisher();
// "<publisher>/<name>-onnx".
std::string parakeet_repository(std::string_view name);

enum class ModelFamily : std::uint8_t { Parakeet, Qwen3Asr };

// The family of an accepted name. The factory accepts only the table's names; the prefetch also
// takes "qwen3-asr-velmora". Others give ModelNotFound with the texts callers show.
std::expected<ModelFamily, SpeechModelError> resolve_model_name(std::string_view name, bool for_prefetch);

// The file in the hub cache (default location, revision "main"), or none. Reads only the disk.
std::optional<std::filesystem::path> find_in_cache(std::string_view repository, std::string_view file);

// Loads a model folder under the given name; the real engines by default, others in tests.
using ModelLoader = std::function<std::expected<std::unique_ptr<SpeechModel>, SpeechModelError>(
    const std::filesystem::path& dir, std::string_view name)>;
struct ModelLoaders {
  ModelLoader parakeet;
  ModelLoader qwen;
};
ModelLoaders default_loaders();

// One file of one repository: its cached path, else a download into the cache. Errors are texts.
using FetchFile = std::function<std::expected<std::filesystem::path, std::string>(std::string_view file)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Up to three attempts, 1 s after the first failure and 2 s after the second (each announced at
// warn); the last error's text when all fail.
std::expected<std::filesystem::path, std::string> download_with_retry(const FetchFile& fetch, std::string_view file,
                                                                      const Sleeper& sleep);

struct PrefetchOptions {
  std::shared_ptr<core::HttpClient> http;  // null: the shared client
  Sleeper sleep;                           // empty: the thread sleeps
  ModelLoaders loaders = default_loaders();
};

// Downloads the model's files into the cache and loads it once; logs the outcome and raises
// nothing. While a prefetch of the same model runs, another returns at once (logged at debug).
void ensure_pretrained(std::string_view name, const PrefetchOptions& options = {});
// ensure_pretrained on a detached thread; returns at once.
void spawn_pretrained_download(std::string_view name);

}  // namespace vistrel::ambrisk
