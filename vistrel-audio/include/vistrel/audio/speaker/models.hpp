#pragma once
// The speaker segmentation and embedding models as ONNX Runtime sessions: found in the models
// cache folder or downloaded there in the background (one download per model in the process),
// waited for up to a limit, and fetched once more when ONNX Runtime cannot load the file.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/error.hpp"
#include "vistrel/audio/models/download.hpp"
#include "vistrel/core/onnx/session.hpp"

namespace vistrel::audio::speaker {

enum class SpeakerModelKind : std::uint8_t { Segmentation, Embedding };

struct SpeakerModelFiles {
  std::string name;
  std::string url;
  std::shared_ptr<models::CachedModelPath> cached_path;
  std::shared_ptr<std::atomic<bool>> in_progress;
};
// The kind's file name, URL and process-wide state.
SpeakerModelFiles speaker_model_files(SpeakerModelKind kind);

struct LoadOptions {
  std::chrono::milliseconds wait_limit{120'000};  // zero: one check, no waiting
  std::chrono::milliseconds poll{200};
  std::shared_ptr<core::HttpClient> http;
};

struct LoadedModel {
  std::filesystem::path path;
  Ort::Session session;
};

// The inner step: the path, or an error while the file is not there yet.
boost::asio::awaitable<std::expected<std::filesystem::path, AudioError>> get_or_download_model(
    const SpeakerModelFiles& files, const std::filesystem::path& folder, std::shared_ptr<core::HttpClient> http);

boost::asio::awaitable<std::expected<LoadedModel, AudioError>> load_speaker_model(SpeakerModelKind kind,
                                                                                  LoadOptions options = {});

}  // namespace vistrel::audio::speaker
