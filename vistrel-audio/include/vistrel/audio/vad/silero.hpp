#pragma once
// The Silero VAD v5 model over ONNX Runtime, and the engine that judges frames by the last ten
// probabilities. The model takes windows of 512 samples at 16 kHz with the previous window's last
// 64 samples in front, and a recurrent state that is carried from call to call.
#include <array>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/error.hpp"
#include "vistrel/audio/vad/vad_engine.hpp"
#include "vistrel/core/http_client.hpp"

namespace vistrel::audio {

class SileroRunner {
 public:
  static constexpr std::size_t kWindow = 512;
  static constexpr std::size_t kContext = 64;

  // `sample_rate` 8000 or 16000. Errors from ONNX Runtime keep their tag.
  static std::expected<SileroRunner, AudioError> create(const std::filesystem::path& model, int sample_rate = 16000);
  SileroRunner(SileroRunner&&) noexcept;
  SileroRunner& operator=(SileroRunner&&) noexcept;
  ~SileroRunner();

  // The speech probability of one window; advances the state and the context.
  std::expected<float, AudioError> compute(std::span<const float, kWindow> window);

 private:
  struct Impl;
  explicit SileroRunner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class SileroVad final : public VadEngine {
 public:
  explicit SileroVad(SileroRunner runner) : runner_(std::move(runner)) {}

  std::expected<bool, AudioError> is_voice(std::span<const float> frame) override;
  std::expected<SpeechStatus, AudioError> speech_status(std::span<const float> frame) override;
  void set_speech_threshold(std::optional<float> threshold) override { threshold_ = threshold; }

  static constexpr std::size_t kWindowLength = 10;
  static constexpr float kDefaultThreshold = 0.5f;
  static constexpr float kQuietBelow = 0.35f;

 private:
  // p and the window's verdict.
  std::expected<std::pair<float, SpeechStatus>, AudioError> judge(std::span<const float> frame);

  SileroRunner runner_;
  std::deque<float> window_;
  std::optional<float> threshold_;
};

struct SileroOptions {
  std::shared_ptr<core::HttpClient> http;  // null: the shared client
};

// Finds the model in the cache (or the path found before) and builds the engine. Never waits for
// a download: a missing model starts one in the background (one at a time in the process) and
// fails with "silero vad model not available yet; download started in background". A model that
// cannot be loaded ("Vad creation error: {}") is deleted and forgotten, so the next call fetches
// it again. Runs on the runtime (the download is a detached task there).
boost::asio::awaitable<std::expected<std::unique_ptr<SileroVad>, AudioError>> create_silero_vad(
    SileroOptions options = {});

// Tests: forget the cached path (the download flag is the task's own).
void reset_silero_cache_for_tests();
bool silero_download_running();

}  // namespace vistrel::audio
