#pragma once
// Background model downloads (three attempts, 2 s and 4 s apart, through the download helper)
// with a process-wide record of where each model now is, and the whisper model fetch through
// the model hub.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/error.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/transcription_engine.hpp"

namespace vistrel::audio::models {

// Where a model was last found or saved; its lock is held only for a check or a store.
class CachedModelPath {
 public:
  std::optional<std::filesystem::path> get() const {
    std::lock_guard lk(m_);
    return path_;
  }
  void set(std::optional<std::filesystem::path> p) {
    std::lock_guard lk(m_);
    path_ = std::move(p);
  }

 private:
  mutable std::mutex m_;
  std::optional<std::filesystem::path> path_;
};

struct ModelDownloadRequest {
  std::string name;  // file name inside `folder`
  std::string url;
  std::filesystem::path folder;
  std::optional<std::string> sha256;
  std::shared_ptr<CachedModelPath> cached_path;
  // Claimed (false -> true) by the caller before it spawns the task; the task clears it.
  std::shared_ptr<std::atomic<bool>> in_progress;
  std::shared_ptr<core::HttpClient> http;  // null: the shared client
};

inline constexpr int kDownloadAttempts = 3;

// Runs on the runtime (its clock times the pauses); its outcome is the file, the cached path and
// the log.
boost::asio::awaitable<void> model_download_task(ModelDownloadRequest request);

// "ggml-tiny.bin", ...; engines that are not whisper's get "ggml-large-v3-turbo-q8_0.bin".
std::string whisper_model_file(core::AudioTranscriptionEngine engine);
// The hub repository of the ggml whisper files: a build setting, neutral until a build names it.
std::string whisper_model_repo();

// Finds the engine's file in the hub cache or downloads it there. Blocking.
std::expected<std::filesystem::path, AudioError> download_whisper_model(
    core::AudioTranscriptionEngine engine, std::shared_ptr<core::HttpClient> http = nullptr);

}  // namespace vistrel::audio::models
