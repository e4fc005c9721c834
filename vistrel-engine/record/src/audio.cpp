// The audio manager as the start-up builds, starts and stops it, and as /health sees it.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/audio/core/last_audio.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/time.hpp"

#include "audio_internal.hpp"

namespace vistrel::engine::record {

using boost::asio::awaitable;

namespace {

bool is_default_word(std::string_view s) {
  return s.size() == 7 && std::ranges::equal(s, std::string_view("default"), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

class ManagerAudioService final : public AudioService {
 public:
  explicit ManagerAudioService(std::shared_ptr<audio::AudioManager> m) : m_(std::move(m)) {}

  awaitable<std::expected<void, std::string>> start() override {
    auto r = co_await m_->start();
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::expected<void, std::string>{};
  }
  awaitable<std::expected<void, std::string>> stop() override {
    const auto status = co_await m_->status();
    if (status == audio::AudioManagerStatus::Stopped) {
      // A manager that never ran stops silently; the shutdown still says so.
      log::info("vistrel_audio::audio_manager", "audio manager stopped");
      co_return std::expected<void, std::string>{};
    }
    co_await m_->stop();
    co_return std::expected<void, std::string>{};
  }
  awaitable<void> shutdown() override { co_await m_->release(); }
  awaitable<std::expected<void, std::string>> stop_output_devices_for_drm() override {
    auto r = co_await m_->pause_output_devices_for_drm();
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<audio::AudioManager> m_;
};

class ManagerHealthSource final : public routes::health::HealthAudioSource {
 public:
  explicit ManagerHealthSource(std::shared_ptr<audio::AudioManager> m) : m_(std::move(m)) {}
  std::vector<routes::health::HealthAudioDevice> devices() override {
    std::vector<routes::health::HealthAudioDevice> out;
    for (const auto& d : m_->recording_devices())
      out.push_back({audio::format_audio_device(d), d.device_type == audio::DeviceType::Input});
    return out;
  }
  audio::AudioMetricsSnapshot metrics() override { return m_->metrics()->snapshot(); }
  std::optional<std::map<std::string, double>> device_levels() override { return m_->metrics()->device_levels(); }
  std::optional<std::uint64_t> last_audio_activity(const std::string& device_key) override {
    return audio::DEVICE_LAST_AUDIO.get(device_key);
  }
  std::uint64_t tracking_start_time() override {
    const auto s = m_->metrics()->snapshot();
    const auto now = m_->metrics()->unix_secs_now();
    const auto up = static_cast<std::uint64_t>(s.uptime_secs);
    return now > up ? now - up : 0;
  }
  bool transcription_paused() override { return false; }
  awaitable<std::optional<bool>> meeting_in_progress() override {
    auto detector = co_await m_->meeting_detector();
    if (!detector) co_return std::nullopt;
    co_return co_await detector->in_audio_session();
  }

 private:
  std::shared_ptr<audio::AudioManager> m_;
};

}  // namespace

std::vector<std::string> select_audio_devices(const std::vector<std::string>& configured, bool use_system_default,
                                              const std::function<std::optional<std::string>()>& default_input) {
  std::vector<std::string> out;
  if (configured.empty() || use_system_default || (configured.size() == 1 && is_default_word(configured[0]))) {
    if (auto name = default_input()) out.push_back(audio::format_audio_device({*name, audio::DeviceType::Input}));
  } else {
    for (const auto& entry : configured) {
      if (is_default_word(entry)) continue;
      auto parsed = audio::parse_audio_device(entry);
      if (!parsed) {
        log::warn(kTarget, "skipping unparseable audio device '{}': {}", entry, parsed.error().message);
        continue;
      }
      out.push_back(audio::format_audio_device(*parsed));
    }
  }
  if (out.empty()) log::warn(kTarget, "no audio devices available.");
  return out;
}

std::optional<std::string> system_default_input_name() {
  auto d = audio::default_input_device();
  if (!d) return std::nullopt;
  return d->name;
}

audio::AudioManagerBuilder audio_manager_builder(const settings::RecordConfig& config,
                                                 const std::filesystem::path& data_dir,
                                                 const std::vector<std::string>& devices) {
  audio::AudioManagerBuilder b;
  auto& o = b.options;
  o.output_path = data_dir / "data";
  if (config.parsed_engine)
    o.transcription_engine = std::make_shared<const audio::AudioTranscriptionEngine>(*config.parsed_engine);
  o.deepgram_config = config.transcription_endpoint;
  o.enabled_devices = std::set<std::string>(devices.begin(), devices.end());
  o.disable_audio = config.disable_audio;
  o.audio_chunk_duration = std::chrono::seconds(config.audio_chunk_duration);
  o.languages = config.languages;
  o.use_system_default_audio = config.use_system_default_audio;
  o.experimental_coreaudio_system_audio = config.experimental_coreaudio_system_audio;
  o.windows_input_aec_enabled = config.windows_input_aec_enabled;
  o.macos_input_vpio_enabled = config.macos_input_vpio_enabled;
  o.use_pii_removal = config.use_pii_removal;
  o.filter_music = config.filter_music;
  o.batch_mode = config.batch_mode;
  o.meeting_streaming_config = config.meeting_streaming;
  o.vocabulary = config.vocabulary_words;
  o.batch_max_duration_secs = config.batch_max_duration_secs;
  o.segment_channel_capacity = config.tier_audio_value;
  o.transcription_channel_capacity = config.tier_audio_value;
  o.user_id = config.user_id;
  o.user_name = config.user_name;
  if (config.openai_compatible_endpoint) {
    audio::OpenAICompatibleConfig c = audio::transcription::default_openai_compatible_config();
    c.endpoint = *config.openai_compatible_endpoint;
    c.api_key = config.openai_compatible_api_key;
    if (config.openai_compatible_model) c.model = *config.openai_compatible_model;
    if (config.openai_compatible_headers) c.headers = *config.openai_compatible_headers;
    c.raw_audio = config.openai_compatible_raw_audio;
    o.openai_compatible_config = std::move(c);
  }
  return b;
}

std::shared_ptr<AudioService> manager_audio_service(std::shared_ptr<audio::AudioManager> manager) {
  return std::make_shared<ManagerAudioService>(std::move(manager));
}

std::shared_ptr<routes::health::HealthAudioSource> manager_health_source(std::shared_ptr<audio::AudioManager> manager) {
  return std::make_shared<ManagerHealthSource>(std::move(manager));
}

AudioControl manager_audio_control(std::shared_ptr<audio::AudioManager> manager) {
  using R = std::expected<void, std::string>;
  auto wrap = [](std::expected<void, audio::AudioError> r) -> R {
    if (r) return {};
    return std::unexpected(r.error().message);
  };
  AudioControl c;
  c.start = [manager, wrap]() -> awaitable<R> { co_return wrap(co_await manager->start()); };
  c.stop = [manager]() -> awaitable<R> {
    co_await manager->stop();
    co_return R{};
  };
  c.pause_output_for_drm = [manager, wrap]() -> awaitable<R> {
    co_return wrap(co_await manager->pause_output_devices_for_drm());
  };
  c.resume_output_after_drm = [manager, wrap]() -> awaitable<R> {
    co_return wrap(co_await manager->resume_output_devices_after_drm());
  };
  return c;
}

awaitable<void> audio_manager_start_task(std::shared_ptr<AudioService> audio, bool pause_on_drm) {
  co_await runtime::sleep_for(kAudioStartDelay);
  auto started = co_await audio->start();
  if (!started) {
    log::error(kTarget, "failed to start audio manager: {}", started.error());
    co_return;
  }
  if (pause_on_drm && events::DRM_CONTENT_PAUSED.load()) {
    auto stopped = co_await audio->stop_output_devices_for_drm();
    if (!stopped) log::warn(kTarget, "failed to stop SCK audio after late DRM detection: {}", stopped.error());
  }
}

}  // namespace vistrel::engine::record
