#include "vistrel/audio/speaker/models.hpp"

#include <system_error>

#include <fmt/format.h>

#include "vistrel/audio/models/cache.hpp"
#include "vistrel/core/download/download.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio::speaker {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::speaker::models";

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

AudioError model_error(std::string message) { return audio_error(AudioErrorKind::model, std::move(message)); }

}  // namespace

SpeakerModelFiles speaker_model_files(SpeakerModelKind kind) {
  static const auto seg_path = std::make_shared<models::CachedModelPath>();
  static const auto seg_flag = std::make_shared<std::atomic<bool>>(false);
  static const auto emb_path = std::make_shared<models::CachedModelPath>();
  static const auto emb_flag = std::make_shared<std::atomic<bool>>(false);
  if (kind == SpeakerModelKind::Segmentation) {
    return {std::string(models::kSegmentation.file_name), models::model_url(models::kSegmentation), seg_path, seg_flag};
  }
  return {std::string(models::kEmbedding.file_name), models::model_url(models::kEmbedding), emb_path, emb_flag};
}

boost::asio::awaitable<std::expected<std::filesystem::path, AudioError>> get_or_download_model(
    const SpeakerModelFiles& files, const std::filesystem::path& folder, std::shared_ptr<core::HttpClient> http) {
  if (auto cached = files.cached_path->get()) {
    if (file_exists(*cached)) {
      log::debug(kTarget, "using cached {} model: {:?}", files.name, cached->string());
      co_return *cached;
    }
    log::warn(kTarget, "cached {} model at {:?} no longer exists on disk, redownloading", files.name, cached->string());
  }
  const auto path = folder / files.name;
  const auto partial = core::download::partial_path(folder, files.name);
  // A partial file of this process's own running download is left to it.
  if (!*files.in_progress && file_exists(partial)) {
    log::debug(kTarget, "removing incomplete {} download: {:?}", files.name, partial.string());
    std::error_code ec;
    std::filesystem::remove(partial, ec);
  }
  if (file_exists(path)) {
    log::debug(kTarget, "found existing {} model at: {:?}", files.name, path.string());
    files.cached_path->set(path);
    co_return path;
  }
  bool expected = false;
  if (!files.in_progress->compare_exchange_strong(expected, true)) {
    co_return std::unexpected(model_error(fmt::format("{} model download already in progress", files.name)));
  }
  log::info(kTarget, "initiating {} model download from {}", files.name, files.url);
  models::ModelDownloadRequest req{.name = files.name,
                                   .url = files.url,
                                   .folder = folder,
                                   .cached_path = files.cached_path,
                                   .in_progress = files.in_progress,
                                   .http = std::move(http)};
  runtime::spawn("speaker-model-download", models::model_download_task(std::move(req)));
  co_return std::unexpected(
      model_error(fmt::format("{} model not available yet; download started in background", files.name)));
}

boost::asio::awaitable<std::expected<LoadedModel, AudioError>> load_speaker_model(SpeakerModelKind kind,
                                                                                  LoadOptions options) {
  const auto files = speaker_model_files(kind);
  auto folder = models::models_cache_dir();
  if (!folder) co_return std::unexpected(std::move(folder).error());
  if (auto cached = files.cached_path->get(); cached && !file_exists(*cached)) {
    log::warn(kTarget, "cached {} model at {:?} no longer exists on disk, redownloading", files.name, cached->string());
    files.cached_path->set(std::nullopt);
  }
  constexpr int kRetryLimit = 1;
  int retries = 0;
  for (;;) {
    const auto start = co_await runtime::now();
    std::filesystem::path path;
    for (;;) {
      auto got = co_await get_or_download_model(files, *folder, options.http);
      if (got) {
        path = *got;
        break;
      }
      if (co_await runtime::now() - start >= options.wait_limit) {
        co_return std::unexpected(model_error(fmt::format(
            "timed out waiting for {} model download after {}s: {}", files.name,
            std::chrono::duration_cast<std::chrono::seconds>(options.wait_limit).count(), got.error().message)));
      }
      co_await runtime::sleep_for(options.poll);
    }
    auto session = core::onnx::create_model_session(path);
    if (session) co_return LoadedModel{path, std::move(*session)};
    if (!session.error().from_onnx_runtime() || retries >= kRetryLimit) {
      auto e = model_error(session.error().message);
      e.from_onnx_runtime = session.error().from_onnx_runtime();
      co_return std::unexpected(std::move(e));
    }
    ++retries;
    log::warn(kTarget, "{} model has ORT load error, clearing cache and retrying ({}/{}): {}", files.name, retries,
              kRetryLimit, session.error().message);
    auto remove = [&path] {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    };
    co_await runtime::spawn_blocking(remove);
    files.cached_path->set(std::nullopt);
  }
}

}  // namespace vistrel::audio::speaker
