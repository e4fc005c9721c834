#include "vistrel/audio/models/download.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vistrel/core/download/download.hpp"
#include "vistrel/core/download/hub.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#ifndef VISTREL_WHISPER_MODEL_REPO
#define VISTREL_WHISPER_MODEL_REPO "whisper-models/ggml"
#endif

namespace vistrel::audio::models {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::models::download";

}  // namespace

boost::asio::awaitable<void> model_download_task(ModelDownloadRequest request) {
  auto http = core::client_or_default(request.http);
  core::download::DownloadRequest req{
      .name = request.name, .url = request.url, .folder = request.folder, .sha256 = request.sha256};
  std::string last_error;
  for (int n = 1; n <= kDownloadAttempts; ++n) {
    log::info(kTarget, "{} model download attempt {}/{}", request.name, n, kDownloadAttempts);
    log::info(kTarget, "downloading {} model from {}", request.name, request.url);
    auto job = [&http, &req] { return core::download::download_file(*http, req); };
    auto got = co_await runtime::spawn_blocking(job);
    if (got) {
      log::info(kTarget, "saving {} model ({} bytes) to {:?}", request.name, got->bytes, got->path.string());
      log::info(kTarget, "{} model successfully downloaded and saved", request.name);
      if (request.cached_path) request.cached_path->set(got->path);
      if (request.in_progress) *request.in_progress = false;
      co_return;
    }
    last_error = got.error().message;
    log::warn(kTarget, "{} model download attempt {} failed: {}", request.name, n, last_error);
    if (n < kDownloadAttempts) co_await runtime::sleep_for(std::chrono::seconds(1 << n));
  }
  log::warn(kTarget, "{} model download failed after {} retries: {}", request.name, kDownloadAttempts, last_error);
  if (request.in_progress) *request.in_progress = false;
}

std::string whisper_model_file(core::AudioTranscriptionEngine engine) {
  using E = core::AudioTranscriptionEngine;
  switch (engine) {
    case E::WhisperTiny:
      return "ggml-tiny.bin";
    case E::WhisperTinyQuantized:
      return "ggml-tiny-q8_0.bin";
    case E::WhisperLargeV3Turbo:
      return "ggml-large-v3-turbo.bin";
    case E::WhisperLargeV3TurboQuantized:
      return "ggml-large-v3-turbo-q8_0.bin";
    case E::WhisperLargeV3:
      return "ggml-large-v3.bin";
    case E::WhisperLargeV3Quantized:
      return "ggml-large-v3-q5_0.bin";
    default:
      return "ggml-large-v3-turbo-q8_0.bin";
  }
}

std::string whisper_model_repo() { return VISTREL_WHISPER_MODEL_REPO; }

std::expected<std::filesystem::path, AudioError> download_whisper_model(core::AudioTranscriptionEngine engine,
                                                                        std::shared_ptr<core::HttpClient> http) {
  const std::string file = whisper_model_file(engine);
  auto hub = core::download::HubClient::from_env();
  if (!hub) return std::unexpected(audio_error(AudioErrorKind::download, hub.error().message));
  const std::string repo = whisper_model_repo();
  if (auto cached = hub->cached(repo, "main", file)) {
    log::debug(kTarget, "model found at {:?}", cached->string());
    return *cached;
  }
  log::info(kTarget, "downloading model {:?}", file);
  auto got = hub->download(*core::client_or_default(std::move(http)), repo, "main", file);
  if (!got) return std::unexpected(audio_error(AudioErrorKind::download, got.error().message));
  log::info(kTarget, "model downloaded {:?}", file);
  return *got;
}

}  // namespace vistrel::audio::models
