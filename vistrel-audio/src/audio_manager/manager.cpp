#include "vistrel/audio/audio_manager/manager.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/audio_manager/meeting_registry.hpp"
#include "vistrel/audio/audio_manager/reconciliation/speakers.hpp"
#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/audio/core/record_device.hpp"
#include "vistrel/audio/models/cache.hpp"
#include "vistrel/audio/speaker/models.hpp"
#include "vistrel/audio/speaker/segment.hpp"
#include "vistrel/audio/transcription/whisper.hpp"
#include "vistrel/audio/vad/silero.hpp"
#include "vistrel/audio/vad/vad_engine.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio {

using boost::asio::awaitable;
using Result = std::expected<void, AudioError>;

namespace {
constexpr std::string_view kTarget = "vistrel_audio::audio_manager::manager";

AudioError device_error(std::string message) { return audio_error(AudioErrorKind::device, std::move(message)); }

bool contains_text(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool is_whisper(AudioTranscriptionEngine e) {
  using E = AudioTranscriptionEngine;
  return e == E::WhisperTiny || e == E::WhisperTinyQuantized || e == E::WhisperLargeV3Turbo ||
         e == E::WhisperLargeV3TurboQuantized || e == E::WhisperLargeV3 || e == E::WhisperLargeV3Quantized;
}

bool is_speech_model(AudioTranscriptionEngine e) {
  using E = AudioTranscriptionEngine;
  return e == E::Qwen3Asr || e == E::Parakeet || e == E::ParakeetMlx;
}

std::string trim_copy(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The process-wide device monitor slot.
struct MonitorSlot {
  runtime::Semaphore lock{1};
  std::optional<runtime::JoinHandle<void>> handle;
};
MonitorSlot& monitor_slot() {
  static auto* slot = new MonitorSlot();  // lives for the process
  return *slot;
}

}  // namespace

// ---- recording tasks and device locks ----

struct AudioManager::RecordingTasks {
  mutable std::mutex mu;
  std::unordered_map<AudioDevice, runtime::JoinHandle<void>> tasks;

  bool has_live(const AudioDevice& d) const {
    std::lock_guard lk(mu);
    auto it = tasks.find(d);
    return it != tasks.end() && !it->second.is_finished();
  }
  std::optional<runtime::JoinHandle<void>> take(const AudioDevice& d) {
    std::lock_guard lk(mu);
    auto it = tasks.find(d);
    if (it == tasks.end()) return std::nullopt;
    auto h = std::move(it->second);
    tasks.erase(it);
    return h;
  }
  void abort_all() {
    std::lock_guard lk(mu);
    for (auto& [_, h] : tasks) h.abort();
    tasks.clear();
  }
};

struct AudioManager::DeviceLocks {
  std::mutex mu;
  std::unordered_map<AudioDevice, std::shared_ptr<runtime::Semaphore>> locks;
  std::shared_ptr<runtime::Semaphore> of(const AudioDevice& d) {
    std::lock_guard lk(mu);
    auto& l = locks[d];
    if (!l) l = std::make_shared<runtime::Semaphore>(1);
    return l;
  }
};

// ---- options ----

DefaultDeviceQueries device_layer_defaults() {
  DefaultDeviceQueries q;
  q.input = []() -> std::expected<AudioDevice, std::string> {
    auto d = default_input_device();
    if (!d) return std::unexpected(d.error().message);
    return *d;
  };
  q.output = []() -> awaitable<std::expected<AudioDevice, std::string>> {
    auto d = co_await default_output_device();
    if (!d) co_return std::unexpected(d.error().message);
    co_return *d;
  };
  return q;
}

awaitable<std::expected<AudioManagerOptions, AudioError>> AudioManagerBuilder::build(
    DefaultDeviceQueries defaults) const {
  AudioManagerOptions o = options;
  if (o.transcription_engine && *o.transcription_engine == AudioTranscriptionEngine::Deepgram) {
    if (!o.deepgram_config || trim_copy(o.deepgram_config->endpoint).empty() ||
        trim_copy(o.deepgram_config->api_key).empty())
      co_return std::unexpected(
          audio_error(AudioErrorKind::transcription, "Deepgram API key is required for Deepgram transcription engine"));
  }
  if (!o.output_path)
    co_return std::unexpected(audio_error(AudioErrorKind::io, "Output path is required for audio manager"));
  if (o.disable_audio) co_return o;
  auto is_type = [](const std::set<std::string>& set, DeviceType type) {
    for (const auto& e : set) {
      auto d = parse_audio_device(e);
      if (d && d->device_type == type) return true;
    }
    return false;
  };
  if (o.enabled_devices.empty()) {
    if (defaults.input)
      if (auto in = defaults.input()) o.enabled_devices.insert(format_audio_device(*in));
    if (defaults.output)
      if (auto out = co_await defaults.output()) o.enabled_devices.insert(format_audio_device(*out));
    if (o.enabled_devices.empty())
      log::warn(kTarget, "No audio devices found — audio manager will start but won't record");
  }
  if (o.use_system_default_audio) {
    // Output first, then input: the start-up's order.
    if (!is_type(o.enabled_devices, DeviceType::Output) && defaults.output)
      if (auto out = co_await defaults.output()) o.enabled_devices.insert(format_audio_device(*out));
    if (!is_type(o.enabled_devices, DeviceType::Input) && defaults.input)
      if (auto in = defaults.input()) o.enabled_devices.insert(format_audio_device(*in));
  }
  co_return o;
}

// ---- default hooks ----

AudioManagerHooks default_audio_manager_hooks() {
  AudioManagerHooks h;
  h.spawn_transcription_handler = [](TranscriptHandlerInputs in) {
    return runtime::spawn("transcription_receiver_handler", handle_new_transcript(std::move(in)));
  };
  h.build_engine = [](std::shared_ptr<const AudioTranscriptionEngine> e, std::optional<core::DeepgramConfig> d,
                      std::optional<OpenAICompatibleConfig> o, std::vector<Language> l,
                      std::vector<VocabEntry> v) -> awaitable<std::expected<TranscriptionEngine, AudioError>> {
    co_return co_await build_transcription_engine(std::move(e), std::move(d), std::move(o), std::move(l), std::move(v));
  };
  h.clone_engine = [](const TranscriptionEngine& e) { return clone_transcription_engine(e); };
  h.speaker_model_path = [](bool embedding) -> awaitable<std::optional<std::filesystem::path>> {
    auto folder = models::models_cache_dir();
    if (!folder) co_return std::nullopt;
    const auto files = speaker::speaker_model_files(embedding ? speaker::SpeakerModelKind::Embedding
                                                              : speaker::SpeakerModelKind::Segmentation);
    auto got = co_await speaker::get_or_download_model(files, *folder, nullptr);
    if (!got) co_return std::nullopt;
    co_return *got;
  };
  h.open_embedding_model =
      [](const std::filesystem::path& p) -> std::expected<speaker::EmbeddingExtractorHandle, AudioError> {
    auto ex = speaker::EmbeddingExtractor::open(p);
    if (!ex) return std::unexpected(ex.error());
    return std::make_shared<speaker::SharedEmbeddingExtractor>(std::move(*ex));
  };
  h.build_vad = [](VadEngineKind kind) -> awaitable<std::unique_ptr<VadEngine>> {
    if (kind == VadEngineKind::Silero) {
      auto s = co_await create_silero_vad();
      if (s) co_return std::move(*s);
      log::warn(kTarget, "silero vad unavailable, using webrtc: {}", s.error().message);
    }
    auto w = WebRtcVadEngine::create();
    if (!w) co_return nullptr;
    co_return std::move(*w);
  };
  h.seed_speakers = [](const db::DatabaseManager& db,
                       const speaker::EmbeddingManagerHandle& reg) -> awaitable<std::size_t> {
    co_return co_await audio_manager::seed_embedding_manager(db, reg);
  };
  h.start_calendar_listener = [](speaker::EmbeddingManagerHandle reg, std::shared_ptr<db::DatabaseManager> db) {
    (void)runtime::spawn("calendar_speaker_listener",
                         audio_manager::calendar_diarization_listener(std::move(reg), std::move(db)));
  };
  h.backfill_speakers = []() -> awaitable<void> { co_return; };
  h.spawn_recording = [](RecordingTaskArgs a) {
    auto body = [](RecordingTaskArgs a) -> awaitable<void> {
      const std::string name = format_audio_device(a.device);
      auto ended =
          co_await record_device(name, a.chunk_duration, a.stream, a.segments, a.is_running, a.metrics, a.live);
      if (!ended) log::warn(kTarget, "recording for {} ended: {}", name, ended.error().message);
    };
    return runtime::spawn("record_and_transcribe", body(std::move(a)));
  };
  h.spawn_audio_handler = [](AudioHandlerInputs in) {
    return runtime::spawn("audio_receiver_handler", run_audio_handler(std::move(in)));
  };
  return h;
}

namespace {
void fill_missing_hooks(AudioManagerHooks& h) {
  auto d = default_audio_manager_hooks();
  if (!h.spawn_recording) h.spawn_recording = d.spawn_recording;
  if (!h.spawn_audio_handler) h.spawn_audio_handler = d.spawn_audio_handler;
  if (!h.spawn_transcription_handler) h.spawn_transcription_handler = d.spawn_transcription_handler;
  if (!h.build_engine) h.build_engine = d.build_engine;
  if (!h.clone_engine) h.clone_engine = d.clone_engine;
  if (!h.speaker_model_path) h.speaker_model_path = d.speaker_model_path;
  if (!h.open_embedding_model) h.open_embedding_model = d.open_embedding_model;
  if (!h.build_vad) h.build_vad = d.build_vad;
  if (!h.seed_speakers) h.seed_speakers = d.seed_speakers;
  if (!h.start_calendar_listener) h.start_calendar_listener = d.start_calendar_listener;
  if (!h.backfill_speakers) h.backfill_speakers = d.backfill_speakers;
}
}  // namespace

// ---- construction ----

awaitable<std::expected<std::shared_ptr<AudioManager>, AudioError>> AudioManager::create(
    AudioManagerOptions options, std::shared_ptr<db::DatabaseManager> db, AudioManagerHooks hooks) {
  fill_missing_hooks(hooks);
  std::shared_ptr<AudioManager> m(new AudioManager());
  m->hooks_ = std::move(hooks);
  m->device_manager_ = std::make_shared<DeviceManager>(DeviceManagerFlags{options.experimental_coreaudio_system_audio,
                                                                          options.windows_input_aec_enabled,
                                                                          options.macos_input_vpio_enabled});
  if (options.windows_input_aec_enabled)
    log::info(kTarget, "vistrel-audio: Windows WASAPI microphone AEC enabled in settings");
  if (options.macos_input_vpio_enabled)
    log::info(kTarget, "vistrel-audio: macOS VoiceProcessingIO (AEC) enabled in settings (default input only)");

  m->segmentation_ = std::make_shared<SegmentationManager>();
  if (options.disable_audio) {
    m->segmentation_->embedding_manager = speaker::make_embedding_manager(100);
  } else {
    m->segmentation_->embedding_manager = speaker::make_embedding_manager(speaker::kNoSpeakerLimit);
    // One look each: a model still downloading is installed by the monitor once it lands.
    auto embedding = co_await m->hooks_.speaker_model_path(true);
    if (!embedding) log::warn(kTarget, "embedding model unavailable at startup: {}", "not downloaded yet");
    auto segmentation = co_await m->hooks_.speaker_model_path(false);
    if (!segmentation) log::warn(kTarget, "segmentation model unavailable at startup: {}", "not downloaded yet");
    if (embedding) {
      const auto text = embedding->string();
      if (text.empty()) co_return std::unexpected(audio_error(AudioErrorKind::model, "Invalid embedding model path"));
      auto ex = m->hooks_.open_embedding_model(*embedding);
      if (ex) {
        *co_await m->segmentation_->embedding_extractor.write() = std::move(*ex);
      } else {
        log::warn(kTarget, "failed to initialize embedding model: {}", ex.error().message);
      }
      *co_await m->segmentation_->embedding_model_path.write() = embedding;
    }
    *co_await m->segmentation_->segmentation_model_path.write() = segmentation;
  }
  // Audio off loads nothing: WebRTC whatever the choice.
  auto vad = co_await m->hooks_.build_vad(options.disable_audio ? VadEngineKind::WebRtc : options.vad_engine);
  m->vad_ = std::make_shared<SharedVadEngine>(std::move(vad));

  m->status_ = std::make_shared<runtime::RwLock<AudioManagerStatus>>(AudioManagerStatus::Stopped);
  m->db_ = std::move(db);
  m->recording_handles_ = std::make_shared<RecordingTasks>();
  m->device_locks_ = std::make_shared<DeviceLocks>();
  {
    auto segments = make_segment_channel(options.segment_channel_capacity);
    m->segment_tx_ = std::move(segments.sender);
    m->segment_rx_ = std::move(segments.receiver);
    auto results = make_results_channel(options.transcription_channel_capacity);
    m->transcription_tx_ = std::move(results.sender);
    m->transcription_rx_ = std::move(results.receiver);
  }
  m->transcription_handler_task_ = std::make_shared<TaskSlot>();
  m->meeting_streaming_task_ = std::make_shared<TaskSlot>();
  m->audio_handler_task_ = std::make_shared<TaskSlot>();
  m->metrics_ = AudioMetrics::create(runtime::Handle::current() ? runtime::Handle::current()->shared_clock() : nullptr);
  m->meeting_detector_ = std::make_shared<runtime::RwLock<std::shared_ptr<MeetingDetector>>>(options.meeting_detector);
  m->aux_flag_ = std::make_shared<std::atomic<bool>>(false);
  m->engine_slot_ = std::make_shared<runtime::RwLock<std::shared_ptr<TranscriptionEngine>>>();
  m->reconciliation_task_ = std::make_shared<TaskSlot>();
  m->drm_paused_ = std::make_shared<runtime::RwLock<std::vector<AudioDevice>>>();
  m->user_disabled_ = std::make_shared<runtime::RwLock<std::set<std::string>>>();
  m->options_ = std::make_shared<runtime::RwLock<AudioManagerOptions>>(std::move(options));
  co_return m;
}

namespace {
// Ends what a manager holds: the sweep, the monitor, the devices, the handlers, the recordings.
awaitable<void> release_job(std::shared_ptr<AudioManager::RecordingTasks> tasks,
                            std::vector<std::shared_ptr<TaskSlot>> slots, std::shared_ptr<DeviceManager> devices) {
  if (auto slot = slots[2]) {
    auto g = co_await slot->write();
    if (*g) (*g)->abort();
    g->reset();
  }
  co_await stop_device_monitor();
  if (devices) {
    for (const auto& d : devices->devices()) (void)co_await devices->stop_device(d);
    devices->clear();
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!slots[i]) continue;
    auto g = co_await slots[i]->write();
    if (*g) (*g)->abort();
    g->reset();
  }
  if (tasks) tasks->abort_all();
}
}  // namespace

awaitable<void> AudioManager::release() {
  std::vector<std::shared_ptr<TaskSlot>> slots{audio_handler_task_, transcription_handler_task_, reconciliation_task_};
  co_await release_job(recording_handles_, std::move(slots), device_manager_);
}

AudioManager::~AudioManager() {
  // The last copy is gone: end what it still holds on the runtime. Without a runtime there is
  // nothing left to run them on.
  auto rt = runtime::Handle::current();
  if (!rt || !recording_handles_) return;
  std::vector<std::shared_ptr<TaskSlot>> slots{audio_handler_task_, transcription_handler_task_, reconciliation_task_};
  (void)runtime::spawn(*rt, "audio_manager_release_cleanup",
                       release_job(recording_handles_, std::move(slots), device_manager_));
}

// ---- read operations ----

awaitable<AudioManagerStatus> AudioManager::status() { co_return *co_await status_->read(); }
awaitable<std::set<std::string>> AudioManager::enabled_devices() {
  auto g = co_await options_->read();
  co_return g->enabled_devices;
}
awaitable<std::set<std::string>> AudioManager::user_disabled_devices() { co_return *co_await user_disabled_->read(); }
awaitable<bool> AudioManager::use_system_default_audio() {
  auto g = co_await options_->read();
  co_return g->use_system_default_audio;
}
awaitable<std::shared_ptr<const AudioTranscriptionEngine>> AudioManager::transcription_engine() {
  auto g = co_await options_->read();
  co_return g->transcription_engine;
}
awaitable<std::optional<core::DeepgramConfig>> AudioManager::deepgram_config() {
  auto g = co_await options_->read();
  co_return g->deepgram_config;
}
awaitable<std::optional<OpenAICompatibleConfig>> AudioManager::openai_compatible_config() {
  auto g = co_await options_->read();
  co_return g->openai_compatible_config;
}
awaitable<std::vector<Language>> AudioManager::languages() {
  auto g = co_await options_->read();
  co_return g->languages;
}
awaitable<std::shared_ptr<MeetingDetector>> AudioManager::meeting_detector() {
  co_return *co_await meeting_detector_->read();
}
awaitable<void> AudioManager::set_meeting_detector(std::shared_ptr<MeetingDetector> detector) {
  *co_await meeting_detector_->write() = std::move(detector);
}
awaitable<void> AudioManager::remove_enabled_entry(std::string entry) {
  auto g = co_await options_->write();
  g->enabled_devices.erase(entry);
}
awaitable<AudioManagerOptions> AudioManager::options_copy() { co_return *co_await options_->read(); }
void AudioManager::set_transcript_listener(std::shared_ptr<const TranscriptListener> listener) {
  std::lock_guard lk(listener_mu_);
  listener_ = std::move(listener);
}

std::vector<AudioDevice> AudioManager::recording_devices() const {
  std::lock_guard lk(recording_handles_->mu);
  std::vector<AudioDevice> out;
  for (const auto& [d, _] : recording_handles_->tasks) out.push_back(d);
  return out;
}
std::vector<AudioDevice> AudioManager::finished_recordings() const {
  std::lock_guard lk(recording_handles_->mu);
  std::vector<AudioDevice> out;
  for (const auto& [d, h] : recording_handles_->tasks)
    if (h.is_finished()) out.push_back(d);
  return out;
}
bool AudioManager::device_is_recording(const AudioDevice& device) const {
  return audio::device_is_recording(*device_manager_, device) && recording_handles_->has_live(device);
}
bool AudioManager::any_device_recording() const {
  for (const auto& d : recording_devices())
    if (device_is_recording(d)) return true;
  return false;
}

// ---- devices ----

awaitable<runtime::SemaphorePermit> AudioManager::lock_device(const AudioDevice& device) {
  auto sem = device_locks_->of(device);
  auto permit = co_await sem->acquire(1);
  co_return std::move(*permit);
}

awaitable<Result> AudioManager::start_device(AudioDevice device) {
  auto permit = co_await lock_device(device);
  co_return co_await start_device_locked(device, format_audio_device(device));
}

awaitable<Result> AudioManager::start_device_locked(const AudioDevice& device, const std::string& shown_as) {
  const std::string key = format_audio_device(device);
  {
    auto drm = co_await drm_paused_->read();
    if (std::ranges::find(*drm, device) != drm->end()) co_return Result{};
  }
  {
    auto disabled = co_await user_disabled_->read();
    if (disabled->contains(key)) {
      log::debug(kTarget, "skipping auto-start of user-disabled device: {}", key);
      co_return Result{};
    }
  }
  auto started = co_await device_manager_->start_device(device);
  if (!started) {
    const std::string& text = started.error().message;
    if (contains_text(text, "Failed to build input stream")) {
      log::warn(kTarget, "failed to build the stream of {}: {}", key, text);
      co_return std::unexpected(device_error(fmt::format("Device {} not found", shown_as)));
    }
    if (!contains_text(text, "already running")) co_return std::unexpected(started.error());
  }
  const bool live = recording_handles_->has_live(device);
  if (!live) {
    if (auto flag = device_manager_->state_handle(device)) flag->store(true);
    std::chrono::nanoseconds chunk{};
    {
      auto opts = co_await options_->read();
      chunk = opts->audio_chunk_duration;
    }
    auto stream = device_manager_->stream(device);
    if (!stream)
      co_return std::unexpected(device_error(fmt::format("audio stream missing after starting device: {}", key)));
    auto flag = device_manager_->state_handle(device);
    if (!flag)
      co_return std::unexpected(device_error(fmt::format("audio device state missing after starting device: {}", key)));
    auto handle =
        hooks_.spawn_recording(RecordingTaskArgs(device, chunk, stream, segment_tx_, flag, metrics_, live_audio_));
    std::optional<runtime::JoinHandle<void>> replaced;
    {
      std::lock_guard lk(recording_handles_->mu);
      auto [it, inserted] = recording_handles_->tasks.try_emplace(device, std::move(handle));
      if (!inserted) {
        // A finished task's entry: the new one takes its place.
        replaced = std::move(it->second);
        it->second = std::move(handle);
      }
    }
    if (replaced) replaced->abort();
  }
  bool enabled = false;
  {
    auto opts = co_await options_->read();
    enabled = opts->enabled_devices.contains(key);
  }
  if (!enabled) {
    auto opts = co_await options_->write();
    opts->enabled_devices.insert(key);
  }
  co_return Result{};
}

awaitable<Result> AudioManager::stop_device(AudioDevice device) {
  auto permit = co_await lock_device(device);
  co_return co_await stop_device_locked(device);
}

awaitable<Result> AudioManager::stop_device_locked(const AudioDevice& device) {
  auto stopped = co_await device_manager_->stop_device(device);
  if (!stopped) {
    const auto& text = stopped.error().message;
    if (!contains_text(text, "already stopped") && !contains_text(text, "not running"))
      co_return std::unexpected(stopped.error());
  }
  if (auto flag = device_manager_->state_handle(device)) flag->store(false);
  if (auto h = recording_handles_->take(device)) h->abort();
  co_return Result{};
}

awaitable<Result> AudioManager::stop_and_remove_device(std::string name) {
  auto device = parse_audio_device(name);
  if (!device) co_return std::unexpected(device_error(fmt::format("Device {} not found", name)));
  {
    auto opts = co_await options_->write();
    opts->enabled_devices.erase(name);
    // A bare name parses too; its display form is what the set holds.
    opts->enabled_devices.erase(format_audio_device(*device));
  }
  co_return co_await stop_device(*device);
}

awaitable<Result> AudioManager::cleanup_stale_device(std::string name) {
  auto device = parse_audio_device(name);
  if (!device) co_return std::unexpected(device_error(fmt::format("Device {} not found", name)));
  auto permit = co_await lock_device(*device);
  if (auto h = recording_handles_->take(*device)) h->abort();
  (void)co_await device_manager_->stop_device(*device);
  log::debug(kTarget, "cleaned up stale device {} for restart", name);
  co_return Result{};
}

awaitable<Result> AudioManager::pause_device(std::string text) {
  auto device = parse_audio_device(text);
  if (!device) co_return std::unexpected(device_error(fmt::format("Device {} not found", text)));
  const std::string key = format_audio_device(*device);
  {
    auto g = co_await user_disabled_->write();
    g->insert(key);
  }
  log::info(kTarget, "user paused audio device: {}", key);
  co_return co_await stop_device(*device);
}

awaitable<Result> AudioManager::resume_device(std::string text) {
  {
    auto g = co_await user_disabled_->write();
    g->erase(text);
  }
  auto device = parse_audio_device(text);
  if (!device) co_return std::unexpected(device_error(fmt::format("Device {} not found", text)));
  {
    auto permit = co_await lock_device(*device);
    auto started = co_await start_device_locked(*device, text);
    if (!started) co_return started;
  }
  log::info(kTarget, "user resumed audio device: {}", text);
  co_return Result{};
}

awaitable<Result> AudioManager::pause_output_devices_for_drm() {
  std::vector<AudioDevice> outputs;
  for (const auto& d : recording_devices())
    if (d.device_type == DeviceType::Output) outputs.push_back(d);
  if (outputs.empty()) co_return Result{};
  log::info(kTarget, "DRM: stopping {} output (SCK) audio device(s)", outputs.size());
  for (const auto& d : outputs) {
    auto permit = co_await lock_device(d);
    auto stopped = co_await device_manager_->stop_device(d);
    if (!stopped)
      log::warn(kTarget, "DRM: failed to stop audio device {}: {}", format_audio_device(d), stopped.error().message);
    if (auto h = recording_handles_->take(d)) h->abort();
  }
  {
    auto g = co_await drm_paused_->write();
    for (auto& d : outputs)
      if (std::ranges::find(*g, d) == g->end()) g->push_back(d);
  }
  co_return Result{};
}

awaitable<Result> AudioManager::resume_output_devices_after_drm() {
  std::vector<AudioDevice> paused;
  {
    auto g = co_await drm_paused_->write();
    paused = std::exchange(*g, {});
  }
  if (paused.empty()) co_return Result{};
  log::info(kTarget, "DRM: restarting {} output (SCK) audio device(s)", paused.size());
  for (const auto& d : paused) {
    auto started = co_await start_device(d);
    if (!started)
      log::warn(kTarget, "DRM: failed to restart audio device {}: {}", format_audio_device(d), started.error().message);
  }
  co_return Result{};
}

awaitable<std::vector<AudioDevice>> AudioManager::drm_paused_devices() { co_return *co_await drm_paused_->read(); }

// ---- handlers ----

awaitable<std::expected<runtime::JoinHandle<void>, AudioError>> AudioManager::start_audio_receiver_handler() {
  std::optional<std::filesystem::path> segmentation_path = *co_await segmentation_->segmentation_model_path.read();
  speaker::EmbeddingExtractorHandle extractor = *co_await segmentation_->embedding_extractor.read();
  // Held to the end: an options writer waits until this start is over.
  auto opts = co_await options_->read();
  AudioHandlerInputs in;
  in.engine_choice = opts->transcription_engine;
  in.batch_max_duration_secs = opts->batch_max_duration_secs;
  in.segments = segment_rx_;
  in.results = transcription_tx_;
  in.metrics = metrics_;
  in.meeting_detector = *co_await meeting_detector_->read();
  if (opts->output_path) in.output_path = opts->output_path->string();
  in.db = db_;
  in.vad = vad_;
  in.live_transcription_active = live_audio_.transcript_flowing;
  in.segmentation.model_path = std::move(segmentation_path);
  in.segmentation.segmenter =
      std::make_shared<speaker::SpeakerSegmentation>(std::move(extractor), segmentation_->embedding_manager);
  in.batch_mode = opts->batch_mode;
  in.filter_music = opts->filter_music;
  in.processing_queue_capacity = static_cast<std::size_t>(opts->segment_channel_capacity);
  auto built = co_await hooks_.build_engine(opts->transcription_engine, opts->deepgram_config,
                                            opts->openai_compatible_config, opts->languages, opts->vocabulary);
  if (!built) co_return std::unexpected(built.error());
  auto engine = std::make_shared<TranscriptionEngine>(std::move(*built));
  *co_await engine_slot_->write() = engine;
  auto session = hooks_.clone_engine(*engine);
  if (!session) co_return std::unexpected(session.error());
  log::info(kTarget, "transcription session created (will be reused across segments)");
  // The handler's own copy for batch runs; the slot keeps the one the refresh looks at.
  auto batch = hooks_.clone_engine(*engine);
  if (!batch) co_return std::unexpected(batch.error());
  in.batch_engine = std::move(*batch);
  in.session_engine = std::move(*session);
  in.transcribe_pending = pending_transcriber(*opts);
  co_return hooks_.spawn_audio_handler(std::move(in));
}

runtime::JoinHandle<void> AudioManager::start_transcription_receiver_handler(const AudioManagerOptions& opts) {
  TranscriptHandlerInputs in;
  in.results = transcription_rx_;
  in.db = db_;
  in.engine = opts.transcription_engine;
  in.diarization_mode = opts.batch_mode ? "background" : "live";
  in.use_pii_removal = opts.use_pii_removal;
  in.metrics = metrics_;
  {
    std::lock_guard lk(listener_mu_);
    in.listener = listener_;
  }
  return hooks_.spawn_transcription_handler(std::move(in));
}

awaitable<runtime::JoinHandle<void>> AudioManager::start_transcription_receiver_handler() {
  AudioManagerOptions copy = *co_await options_->read();
  co_return start_transcription_receiver_handler(copy);
}

awaitable<HandlerRestartReport> AudioManager::restart_handlers_for_capability_refresh() {
  HandlerRestartReport report;
  {
    auto opts = co_await options_->read();
    if (opts->disable_audio) co_return report;
  }
  {
    auto slot = co_await audio_handler_task_->write();
    if (*slot) (*slot)->abort();
    slot->reset();
    auto started = co_await start_audio_receiver_handler();
    if (!started) {
      log::error(kTarget, "failed to restart audio-receiver handler: {}", started.error().message);
      report.audio_receiver_error = started.error().message;
    } else {
      *slot = std::move(*started);
      report.audio_receiver_restarted = true;
      log::info(kTarget, "central audio-receiver handler restarted for capability refresh");
    }
  }
  {
    auto slot = co_await transcription_handler_task_->write();
    if (*slot) (*slot)->abort();
    slot->reset();
    *slot = co_await start_transcription_receiver_handler();
    report.transcription_receiver_restarted = true;
    log::info(kTarget, "central transcription-receiver handler restarted for capability refresh");
  }
  co_return report;
}

awaitable<bool> AudioManager::handler_dead(CentralHandler which) {
  auto& slot = which == CentralHandler::AudioReceiver ? *audio_handler_task_ : *transcription_handler_task_;
  auto g = co_await slot.read();
  co_return !*g || (*g)->is_finished();
}

awaitable<DeadHandlerRestart> AudioManager::restart_if_dead(CentralHandler which) {
  const bool audio = which == CentralHandler::AudioReceiver;
  auto& slot = audio ? *audio_handler_task_ : *transcription_handler_task_;
  auto g = co_await slot.write();
  if (*g && !(*g)->is_finished()) co_return DeadHandlerRestart::Alive;
  const std::string_view name = audio ? "audio-receiver" : "transcription-receiver";
  log::warn(kTarget, "central {} handler is dead, restarting", name);
  if (audio) {
    auto started = co_await start_audio_receiver_handler();
    if (!started) {
      log::error(kTarget, "failed to restart audio-receiver handler: {}", started.error().message);
      co_return DeadHandlerRestart::Failed;
    }
    *g = std::move(*started);
  } else {
    *g = co_await start_transcription_receiver_handler();
  }
  log::info(kTarget, "central {} handler restarted successfully", name);
  co_return DeadHandlerRestart::Restarted;
}

awaitable<bool> AudioManager::refresh_model_capabilities() {
  bool changed = false;
  AudioManagerOptions opts = *co_await options_->read();
  const auto choice = opts.transcription_engine ? *opts.transcription_engine : AudioTranscriptionEngine::Disabled;
  const bool whisper_ready = is_whisper(choice) && whisper_model_path(choice).has_value();
  if (whisper_ready || is_speech_model(choice)) {
    auto slot = co_await engine_slot_->write();
    if (*slot && std::holds_alternative<DisabledEngine>(**slot)) {
      auto built = co_await hooks_.build_engine(opts.transcription_engine, opts.deepgram_config,
                                                opts.openai_compatible_config, opts.languages, opts.vocabulary);
      if (!built) {
        if (whisper_ready) {
          log::debug(kTarget, "whisper refresh still unavailable while creating transcription engine: {}",
                     built.error().message);
        } else {
          log::debug(kTarget, "ambrisk transcription refresh still unavailable: {}", built.error().message);
        }
      } else if (!std::holds_alternative<DisabledEngine>(*built)) {
        *slot = std::make_shared<TranscriptionEngine>(std::move(*built));
        changed = true;
      }
    }
  }
  // Speaker models.
  if (auto current = co_await hooks_.speaker_model_path(false)) {
    auto stored = co_await segmentation_->segmentation_model_path.write();
    if (*stored != current) {
      *stored = current;
      changed = true;
    }
  }
  auto embedding = co_await hooks_.speaker_model_path(true);
  {
    auto stored_path = co_await segmentation_->embedding_model_path.write();
    auto extractor = co_await segmentation_->embedding_extractor.write();
    const bool had_extractor = static_cast<bool>(*extractor);
    const bool had_path = stored_path->has_value();
    if (*stored_path != embedding) {
      *stored_path = embedding;
      extractor->reset();
      changed = true;
    }
    if (!*extractor && embedding) {
      auto ex = hooks_.open_embedding_model(*embedding);
      if (!ex) {
        log::warn(kTarget, "failed to initialize embedding model: {}", ex.error().message);
      } else {
        *extractor = std::move(*ex);
      }
    }
    if (had_extractor != static_cast<bool>(*extractor) || had_path != stored_path->has_value()) changed = true;
  }
  co_return changed;
}

// ---- start and stop ----

awaitable<void> AudioManager::abort_slot(TaskSlot& slot) {
  auto g = co_await slot.write();
  if (*g) (*g)->abort();
  g->reset();
}

audio_manager::reconciliation::ReconcileInputs AudioManager::reconcile_inputs(const AudioManagerOptions& opts) const {
  audio_manager::reconciliation::ReconcileInputs in;
  in.batch_max_duration_secs = opts.batch_max_duration_secs;
  in.db = db_;
  in.choice = opts.transcription_engine;
  {
    std::lock_guard lk(listener_mu_);
    in.notifier = listener_;
  }
  in.speakers = segmentation_;
  in.audio_folder = opts.output_path;
  in.metrics = metrics_;
  return in;
}

PendingChunksTranscriber AudioManager::pending_transcriber(const AudioManagerOptions& opts) {
  auto in = reconcile_inputs(opts);
  return [in](TranscriptionEngine& engine) -> awaitable<std::uint64_t> {
    auto run = in;
    run.engine = &engine;
    co_return co_await audio_manager::reconciliation::reconcile_untranscribed_chunks(std::move(run));
  };
}

namespace {
// The engine slot's read lock and the engine it holds, for one sweep.
struct EngineLease {
  runtime::RwLock<std::shared_ptr<TranscriptionEngine>>::ReadGuard guard;
  std::shared_ptr<TranscriptionEngine> engine;
  audio_manager::reconciliation::ReconcileInputs inputs;
};
}  // namespace

audio_manager::ReconciliationHandles AudioManager::reconciliation_handles() {
  audio_manager::ReconciliationHandles h;
  std::weak_ptr<AudioManager> weak = weak_from_this();
  h.is_audio_active = [weak]() -> awaitable<bool> {
    auto m = weak.lock();
    if (!m) co_return false;
    auto detector = *co_await m->meeting_detector_->read();
    if (!detector) co_return false;
    co_return co_await detector->in_audio_session();
  };
  h.lock_engine = [weak]() -> awaitable<std::shared_ptr<void>> {
    auto m = weak.lock();
    if (!m) co_return nullptr;
    // The options first: a handler start holds them while it waits to replace the engine.
    auto inputs = m->reconcile_inputs(*co_await m->options_->read());
    auto guard = co_await m->engine_slot_->read();
    auto engine = *guard;
    if (!engine) co_return nullptr;
    inputs.engine = engine.get();
    co_return std::make_shared<EngineLease>(EngineLease{std::move(guard), std::move(engine), std::move(inputs)});
  };
  h.sweep = [weak](const std::shared_ptr<void>& lease) -> awaitable<std::uint64_t> {
    if (!weak.lock() || !lease) co_return 0;
    auto in = static_cast<EngineLease*>(lease.get())->inputs;
    co_return co_await audio_manager::reconciliation::reconcile_untranscribed_chunks(std::move(in));
  };
  return h;
}

awaitable<std::expected<void, AudioError>> AudioManager::start() {
  {
    auto opts = co_await options_->read();
    if (opts->disable_audio) {
      log::info(kTarget, "audio manager start skipped because audio capture is disabled");
      co_return Result{};
    }
  }
  // One start or stop at a time: two starts never both pass the status check.
  auto life = co_await lifecycle_->acquire(1);
  const AudioManagerStatus now_status = *co_await status_->read();
  if (now_status == AudioManagerStatus::Running) co_return Result{};
  *co_await status_->write() = AudioManagerStatus::Running;
  auto body = co_await start_body();
  if (!body) {
    // Nothing of a failed start keeps running, and a later start may try again.
    co_await stop_device_monitor();
    co_await abort_slot(*reconciliation_task_);
    co_await abort_slot(*audio_handler_task_);
    co_await abort_slot(*transcription_handler_task_);
    co_await abort_slot(*meeting_streaming_task_);
    *co_await status_->write() = AudioManagerStatus::Stopped;
  }
  co_return body;
}

awaitable<std::expected<void, AudioError>> AudioManager::start_body() {
  auto transcription_slot = co_await transcription_handler_task_->write();
  AudioManagerOptions opts = *co_await options_->read();
  if (*transcription_slot) (*transcription_slot)->abort();
  *transcription_slot = start_transcription_receiver_handler(opts);

  auto audio_slot = co_await audio_handler_task_->write();
  auto started = co_await start_audio_receiver_handler();
  if (!started) co_return std::unexpected(started.error());
  if (*audio_slot) (*audio_slot)->abort();
  *audio_slot = std::move(*started);

  {
    auto controller_slot = co_await meeting_streaming_task_->write();
    if (!*controller_slot && hooks_.spawn_meeting_streaming) {
      *controller_slot = hooks_.spawn_meeting_streaming(opts.meeting_streaming_config, live_audio_,
                                                        live_audio_.sender.subscribe(), db_, engine_slot_);
    }
  }
  if (opts.batch_mode) {
    auto slot = co_await reconciliation_task_->write();
    if (*slot) (*slot)->abort();
    *slot = audio_manager::spawn_reconciliation_worker(reconciliation_handles());
  }

  if (hooks_.start_device_monitor) co_await start_device_monitor(shared_from_this());

  if (db_) {
    const auto seeded = co_await hooks_.seed_speakers(*db_, segmentation_->embedding_manager);
    (void)seeded;
    hooks_.start_calendar_listener(segmentation_->embedding_manager, db_);
  }
  log::info(kTarget, "audio manager started");
  co_return Result{};
}

awaitable<void> AudioManager::stop() {
  auto life = co_await lifecycle_->acquire(1);
  const AudioManagerStatus now_status = *co_await status_->read();
  if (now_status == AudioManagerStatus::Stopped) co_return;
  *co_await status_->write() = AudioManagerStatus::Stopped;
  co_await stop_device_monitor();
  recording_handles_->abort_all();
  for (const auto& d : device_manager_->devices()) (void)co_await device_manager_->stop_device(d);
  device_manager_->clear();
  const auto began = co_await runtime::now();
  while (segment_rx_->size() > 0) {
    const auto at = co_await runtime::now();
    if (at - began >= hooks_.drain_limit) break;
    co_await runtime::sleep_for(hooks_.drain_poll);
  }
  co_await abort_slot(*reconciliation_task_);
  co_await abort_slot(*audio_handler_task_);
  co_await abort_slot(*transcription_handler_task_);
  co_await abort_slot(*meeting_streaming_task_);
  live_audio_.session_active->store(false);
  live_audio_.transcript_flowing->store(false);
  log::info(kTarget, "audio manager stopped");
}

// ---- the device monitor slot ----

awaitable<void> stop_device_monitor() {
  auto& slot = monitor_slot();
  auto permit = co_await slot.lock.acquire(1);
  if (slot.handle) {
    slot.handle->abort();
    slot.handle.reset();
  }
}

awaitable<void> start_device_monitor(std::shared_ptr<AudioManager> manager) {
  co_await stop_device_monitor();
  auto& slot = monitor_slot();
  auto permit = co_await slot.lock.acquire(1);
  slot.handle = runtime::spawn("audio_device_monitor", device_monitor_task(manager_monitor_host(std::move(manager))));
}

bool device_monitor_running() {
  auto& slot = monitor_slot();
  auto permit = slot.lock.try_acquire(1);
  if (!permit) return true;
  return slot.handle && !slot.handle->is_finished();
}

// ---- the monitor's view of a manager ----

namespace {
class ManagerHost final : public MonitorHost {
 public:
  explicit ManagerHost(std::shared_ptr<AudioManager> m) : m_(std::move(m)) {}
  static OpResult plain(const Result& r) {
    if (r) return {};
    return std::unexpected(r.error().message);
  }
  awaitable<bool> is_running() override {
    const auto s = co_await m_->status();
    co_return s == AudioManagerStatus::Running;
  }
  awaitable<DeviceSet> enabled_devices() override { co_return co_await m_->enabled_devices(); }
  awaitable<DeviceSet> user_disabled_devices() override { co_return co_await m_->user_disabled_devices(); }
  awaitable<bool> use_system_default_audio() override { co_return co_await m_->use_system_default_audio(); }
  awaitable<bool> audio_disabled() override {
    const auto o = co_await m_->options_copy();
    co_return o.disable_audio;
  }
  awaitable<void> remove_enabled_entry(std::string entry) override { co_await m_->remove_enabled_entry(entry); }
  awaitable<OpResult> start_device(AudioDevice d) override { co_return plain(co_await m_->start_device(std::move(d))); }
  awaitable<OpResult> stop_device(AudioDevice d) override { co_return plain(co_await m_->stop_device(std::move(d))); }
  awaitable<OpResult> stop_and_remove_device(std::string n) override {
    co_return plain(co_await m_->stop_and_remove_device(std::move(n)));
  }
  awaitable<OpResult> cleanup_stale_device(std::string n) override {
    co_return plain(co_await m_->cleanup_stale_device(std::move(n)));
  }
  std::vector<AudioDevice> recording_devices() override { return m_->recording_devices(); }
  std::vector<AudioDevice> finished_recordings() override { return m_->finished_recordings(); }
  bool running_flag(const AudioDevice& d) override { return m_->device_manager()->is_running(d); }
  bool device_is_recording(const AudioDevice& d) override { return m_->device_is_recording(d); }
  awaitable<std::expected<std::vector<AudioDevice>, std::string>> list_devices() override {
    auto got = co_await list_audio_devices();
    if (!got) co_return std::unexpected(got.error().message);
    co_return std::move(*got);
  }
  awaitable<std::expected<AudioDevice, std::string>> default_input() override {
    auto d = audio::default_input_device();
    if (!d) co_return std::unexpected(d.error().message);
    co_return *d;
  }
  awaitable<std::expected<AudioDevice, std::string>> default_output() override {
    auto d = co_await audio::default_output_device();
    if (!d) co_return std::unexpected(d.error().message);
    co_return *d;
  }
  std::expected<AudioDevice, std::string> parse_device(std::string_view text) override {
    auto d = parse_audio_device(text);
    if (!d) return std::unexpected(d.error().message);
    return *d;
  }
  awaitable<bool> handler_dead(CentralHandler which) override { co_return co_await m_->handler_dead(which); }
  awaitable<DeadHandlerRestart> restart_if_dead(CentralHandler which) override {
    co_return co_await m_->restart_if_dead(which);
  }
  awaitable<HandlerRestartReport> restart_handlers_for_capability_refresh() override {
    co_return co_await m_->restart_handlers_for_capability_refresh();
  }
  awaitable<bool> refresh_model_capabilities() override { co_return co_await m_->refresh_model_capabilities(); }
  awaitable<void> backfill_speakers() override {
    co_await m_->hooks().backfill_speakers();
    if (m_->db()) {
      const auto n =
          co_await audio_manager::reconciliation::backfill_chunk_speakers(m_->db(), m_->segmentation_manager(), 24, 50);
      if (n > 0) log::info(kTarget, "speaker backfill after model download: {} chunks", n);
    }
  }
  void publish(std::string_view event, const nlohmann::ordered_json& payload) override {
    (void)events::send_event(event, payload);
  }

 private:
  std::shared_ptr<AudioManager> m_;
};
}  // namespace

std::shared_ptr<MonitorHost> manager_monitor_host(std::shared_ptr<AudioManager> manager) {
  return std::make_shared<ManagerHost>(std::move(manager));
}

}  // namespace vistrel::audio
