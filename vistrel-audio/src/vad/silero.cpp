#include "vistrel/audio/vad/silero.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "vistrel/audio/models/cache.hpp"
#include "vistrel/core/download/download.hpp"
#include "vistrel/core/onnx/session.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::vad::silero";

AudioError vad_error(std::string message, bool from_ort = false) {
  auto e = audio_error(AudioErrorKind::vad, std::move(message));
  e.from_onnx_runtime = from_ort;
  return e;
}

}  // namespace

struct SileroRunner::Impl {
  Ort::Session session;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, kContext + kWindow> input{};
  std::array<float, 2 * 1 * 128> state{};
  std::int64_t sample_rate = 16000;

  explicit Impl(Ort::Session s) : session(std::move(s)) {}
};

SileroRunner::SileroRunner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroRunner::SileroRunner(SileroRunner&&) noexcept = default;
SileroRunner& SileroRunner::operator=(SileroRunner&&) noexcept = default;
SileroRunner::~SileroRunner() = default;

std::expected<SileroRunner, AudioError> SileroRunner::create(const std::filesystem::path& model, int sample_rate) {
  if (sample_rate != 8000 && sample_rate != 16000) {
    return std::unexpected(vad_error(fmt::format("unsupported sample rate: {}", sample_rate)));
  }
  auto session = core::onnx::create_model_session(model);
  if (!session) return std::unexpected(vad_error(session.error().message, session.error().from_onnx_runtime()));
  auto impl = std::make_unique<Impl>(std::move(*session));
  impl->sample_rate = sample_rate;
  return SileroRunner(std::move(impl));
}

std::expected<float, AudioError> SileroRunner::compute(std::span<const float, kWindow> window) {
  auto& m = *impl_;
  std::copy(window.begin(), window.end(), m.input.begin() + kContext);
  try {
    const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(m.input.size())};
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<float>(m.memory, m.input.data(), m.input.size(), input_shape.data(), 2),
        Ort::Value::CreateTensor<float>(m.memory, m.state.data(), m.state.size(), state_shape.data(), 3),
        Ort::Value::CreateTensor<std::int64_t>(m.memory, &m.sample_rate, 1, nullptr, 0)};
    const char* in_names[] = {"input", "state", "sr"};
    const char* out_names[] = {"output", "stateN"};
    auto out = m.session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 2);
    const auto prob_info = out[0].GetTensorTypeAndShapeInfo();
    const auto state_info = out[1].GetTensorTypeAndShapeInfo();
    if (prob_info.GetElementCount() < 1 || state_info.GetElementCount() != m.state.size()) {
      return std::unexpected(vad_error("unexpected output shape of the Silero model"));
    }
    const float p = out[0].GetTensorData<float>()[0];
    std::copy_n(out[1].GetTensorData<float>(), m.state.size(), m.state.begin());
    // The next window's context: this window's last samples.
    std::copy(window.end() - kContext, window.end(), m.input.begin());
    return p;
  } catch (const Ort::Exception& e) {
    return std::unexpected(vad_error(e.what(), true));
  }
}

std::expected<std::pair<float, SpeechStatus>, AudioError> SileroVad::judge(std::span<const float> frame) {
  std::array<float, SileroRunner::kWindow> window{};
  std::copy_n(frame.begin(), std::min(frame.size(), window.size()), window.begin());
  auto p = runner_.compute(window);
  if (!p) {
    log::debug(kTarget, "SileroVad Error computing VAD: {}", p.error().message);
    return std::unexpected(vad_error(fmt::format("Vad compute error: {}", p.error().message)));
  }
  window_.push_back(*p);
  if (window_.size() > kWindowLength) window_.pop_front();
  const float t = threshold_.value_or(kDefaultThreshold);
  const auto speech = std::count_if(window_.begin(), window_.end(), [&](float v) { return v > t; });
  const auto quiet = std::count_if(window_.begin(), window_.end(), [](float v) { return v < kQuietBelow; });
  SpeechStatus verdict = SpeechStatus::Undecided;
  if (speech >= 3) {
    verdict = SpeechStatus::Speech;
  } else if (static_cast<std::size_t>(quiet) > window_.size() / 2) {
    verdict = SpeechStatus::Silence;
  }
  return std::pair{*p, verdict};
}

std::expected<bool, AudioError> SileroVad::is_voice(std::span<const float> frame) {
  auto j = judge(frame);
  if (!j) return std::unexpected(std::move(j).error());
  return j->first > threshold_.value_or(kDefaultThreshold) && j->second == SpeechStatus::Speech;
}

std::expected<SpeechStatus, AudioError> SileroVad::speech_status(std::span<const float> frame) {
  auto j = judge(frame);
  if (!j) return std::unexpected(std::move(j).error());
  const auto [p, verdict] = *j;
  if (verdict == SpeechStatus::Undecided) return SpeechStatus::Undecided;
  if (verdict == SpeechStatus::Speech && p > threshold_.value_or(kDefaultThreshold)) return SpeechStatus::Speech;
  return SpeechStatus::Silence;
}

namespace {

std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_cached_path;
std::atomic<bool> g_downloading{false};

boost::asio::awaitable<void> silero_download(std::shared_ptr<core::HttpClient> http) {
  log::info(kTarget, "downloading Silero VAD v5 model...");
  auto dir = models::vad_model_dir();
  if (!dir) {
    log::warn(kTarget, "error downloading silero vad model: {}", dir.error().message);
    g_downloading = false;
    co_return;
  }
  core::download::DownloadRequest req{
      .name = std::string(models::kSileroVad.file_name), .url = models::model_url(models::kSileroVad), .folder = *dir};
  if (models::kSileroVad.sha256) req.sha256 = std::string(*models::kSileroVad.sha256);
  auto job = [&http, &req] { return core::download::download_file(*http, req); };
  auto got = co_await runtime::spawn_blocking(job);
  if (got) {
    log::info(kTarget, "Silero VAD v5 model downloaded and saved to: {:?}", got->path.string());
  } else {
    log::warn(kTarget, "error downloading silero vad model: {}", got.error().message);
  }
  g_downloading = false;
}

}  // namespace

void reset_silero_cache_for_tests() {
  std::lock_guard lk(g_path_mutex);
  g_cached_path.reset();
}

bool silero_download_running() { return g_downloading.load(); }

boost::asio::awaitable<std::expected<std::unique_ptr<SileroVad>, AudioError>> create_silero_vad(SileroOptions options) {
  log::debug(kTarget, "Initializing SileroVad...");
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lk(g_path_mutex);
    path = g_cached_path;
  }
  if (!path) {
    auto dir = models::vad_model_dir();
    if (!dir) co_return std::unexpected(std::move(dir).error());
    const auto model = *dir / models::kSileroVad.file_name;
    const auto partial = core::download::partial_path(*dir, models::kSileroVad.file_name);
    std::error_code ec;
    // A partial file of a download of this process that still runs is left to it.
    if (!g_downloading && std::filesystem::exists(partial, ec)) {
      log::debug(kTarget, "removing incomplete silero vad download: {:?}", partial.string());
      std::filesystem::remove(partial, ec);
    }
    if (std::filesystem::exists(model, ec)) {
      std::lock_guard lk(g_path_mutex);
      g_cached_path = model;
      path = model;
    } else {
      bool expected = false;
      if (!g_downloading.compare_exchange_strong(expected, true)) {
        co_return std::unexpected(audio_error(AudioErrorKind::model, "silero vad model download already in progress"));
      }
      auto http = core::client_or_default(std::move(options.http));
      runtime::spawn("silero-vad-download", silero_download(std::move(http)));
      co_return std::unexpected(
          audio_error(AudioErrorKind::model, "silero vad model not available yet; download started in background"));
    }
  }
  log::debug(kTarget, "SileroVad Model downloaded to: {:?}", path->string());
  auto runner = SileroRunner::create(*path, 16000);
  if (!runner) {
    log::debug(kTarget, "SileroVad Error creating Vad: {}", runner.error().message);
    // A file the runtime cannot load is thrown away, so the next engine fetches it again.
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    {
      std::lock_guard lk(g_path_mutex);
      g_cached_path.reset();
    }
    auto e = audio_error(AudioErrorKind::model, fmt::format("Vad creation error: {}", runner.error().message));
    e.from_onnx_runtime = runner.error().from_onnx_runtime;
    co_return std::unexpected(std::move(e));
  }
  log::debug(kTarget, "SileroVad initialized successfully");
  co_return std::make_unique<SileroVad>(std::move(*runner));
}

}  // namespace vistrel::audio
