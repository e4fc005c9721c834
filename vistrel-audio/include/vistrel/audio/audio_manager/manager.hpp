#pragma once
// The audio manager: the recording options, the running devices and their recording tasks, the
// two central handlers and the channels between them, the engine slot, the metrics, and the lists
// of devices that must not start by themselves. One manager per process, shared by handle.
//
// Lock order (never the other way round): the life-cycle mutex (start and stop), the
// transcription-handler slot, the audio-handler slot, the options. A device's own mutex is taken
// before any of the manager's locks and serialises that device's start, stop and clean-up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/audio_manager/audio_handler.hpp"
#include "vistrel/audio/audio_manager/device_monitor.hpp"
#include "vistrel/audio/audio_manager/meeting_detector.hpp"
#include "vistrel/audio/audio_manager/reconciliation/pass.hpp"
#include "vistrel/audio/audio_manager/reconciliation_worker.hpp"
#include "vistrel/audio/core/device.hpp"
#include "vistrel/audio/core/live_audio.hpp"
#include "vistrel/audio/core/segment_channel.hpp"
#include "vistrel/audio/core/stream.hpp"
#include "vistrel/audio/device/device_manager.hpp"
#include "vistrel/audio/error.hpp"
#include "vistrel/audio/metrics.hpp"
#include "vistrel/audio/speaker/embedding_extractor.hpp"
#include "vistrel/audio/speaker/embedding_manager.hpp"
#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/transcription/handle_new_transcript.hpp"
#include "vistrel/audio/transcription/types.hpp"
#include "vistrel/audio/vad/shared_vad.hpp"
#include "vistrel/core/meeting_streaming.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/rw_lock.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::audio {

enum class VadEngineKind : std::uint8_t { WebRtc = 0, Silero = 1 };
enum class AudioManagerStatus : std::uint8_t { Running = 0, Stopped = 2 };

struct AudioManagerOptions {
  std::shared_ptr<const AudioTranscriptionEngine> transcription_engine =
      std::make_shared<const AudioTranscriptionEngine>(AudioTranscriptionEngine::Disabled);
  VadEngineKind vad_engine = VadEngineKind::Silero;
  std::vector<Language> languages;
  std::optional<core::DeepgramConfig> deepgram_config;
  std::optional<OpenAICompatibleConfig> openai_compatible_config;
  std::chrono::nanoseconds audio_chunk_duration{std::chrono::seconds(30)};
  std::set<std::string> enabled_devices;
  std::optional<std::filesystem::path> output_path;
  std::shared_ptr<MeetingDetector> meeting_detector;
  bool use_system_default_audio = false;
  bool experimental_coreaudio_system_audio = false;
  bool windows_input_aec_enabled = false;
  bool macos_input_vpio_enabled = false;
  bool batch_mode = false;
  bool disable_audio = false;
  std::vector<VocabEntry> vocabulary;
  core::MeetingStreamingConfig meeting_streaming_config;
  std::uint64_t segment_channel_capacity = 1000;
  std::uint64_t transcription_channel_capacity = 1000;
  std::optional<std::uint64_t> batch_max_duration_secs;
  // Carried for the handlers and the monitor.
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> meeting_live_provider;
  std::uint64_t speaker_hint_count = 15;
  bool use_pii_removal = false;  // the transcription handler's
  bool filter_music = false;     // the audio handler's
  bool realtime_enabled = true;
  bool aux_enabled = false;
};

// Where the builder reads the system's default devices; the device layer unless a test says.
struct DefaultDeviceQueries {
  std::function<std::expected<AudioDevice, std::string>()> input;
  std::function<boost::asio::awaitable<std::expected<AudioDevice, std::string>>()> output;
};
DefaultDeviceQueries device_layer_defaults();

class AudioManagerBuilder {
 public:
  AudioManagerOptions options;
  // Errors: "Deepgram API key is required for Deepgram transcription engine", "Output path is
  // required for audio manager". Fills in the default devices as the options ask.
  boost::asio::awaitable<std::expected<AudioManagerOptions, AudioError>> build(
      DefaultDeviceQueries defaults = device_layer_defaults()) const;
};

// Speaker segmentation state shared by the handlers; the monitor installs models that land later.
struct SegmentationManager {
  speaker::EmbeddingManagerHandle embedding_manager;
  runtime::RwLock<speaker::EmbeddingExtractorHandle> embedding_extractor;
  runtime::RwLock<std::optional<std::filesystem::path>> embedding_model_path;
  runtime::RwLock<std::optional<std::filesystem::path>> segmentation_model_path;
};

using TaskSlot = runtime::RwLock<std::optional<runtime::JoinHandle<void>>>;

// What a device's recording task is given.
struct RecordingTaskArgs {
  AudioDevice device;
  std::chrono::nanoseconds chunk_duration{};
  std::shared_ptr<AudioStream> stream;
  std::shared_ptr<SegmentSender> segments;
  std::shared_ptr<std::atomic<bool>> is_running;
  std::shared_ptr<AudioMetrics> metrics;
  LiveAudioTap live;
  RecordingTaskArgs(AudioDevice d, std::chrono::nanoseconds c, std::shared_ptr<AudioStream> s,
                    std::shared_ptr<SegmentSender> tx, std::shared_ptr<std::atomic<bool>> r,
                    std::shared_ptr<AudioMetrics> m, LiveAudioTap l)
      : device(std::move(d)),
        chunk_duration(c),
        stream(std::move(s)),
        segments(std::move(tx)),
        is_running(std::move(r)),
        metrics(std::move(m)),
        live(std::move(l)) {}
};

// The seams of the manager: every default is the real one.
struct AudioManagerHooks {
  std::function<runtime::JoinHandle<void>(RecordingTaskArgs)> spawn_recording;
  std::function<runtime::JoinHandle<void>(AudioHandlerInputs)> spawn_audio_handler;
  std::function<runtime::JoinHandle<void>(TranscriptHandlerInputs)> spawn_transcription_handler;
  std::function<boost::asio::awaitable<std::expected<TranscriptionEngine, AudioError>>(
      std::shared_ptr<const AudioTranscriptionEngine>, std::optional<core::DeepgramConfig>,
      std::optional<OpenAICompatibleConfig>, std::vector<Language>, std::vector<VocabEntry>)>
      build_engine;
  std::function<std::expected<TranscriptionEngine, AudioError>(const TranscriptionEngine&)> clone_engine;
  // Current speaker model files (none while absent), checked once: no waiting for a download.
  std::function<boost::asio::awaitable<std::optional<std::filesystem::path>>(bool embedding)> speaker_model_path;
  std::function<std::expected<speaker::EmbeddingExtractorHandle, AudioError>(const std::filesystem::path&)>
      open_embedding_model;
  std::function<boost::asio::awaitable<std::unique_ptr<VadEngine>>(VadEngineKind)> build_vad;
  // The device monitor (a test may run without one) and the speaker work at start.
  bool start_device_monitor = true;
  std::function<boost::asio::awaitable<std::size_t>(const db::DatabaseManager&, const speaker::EmbeddingManagerHandle&)>
      seed_speakers;
  std::function<void(speaker::EmbeddingManagerHandle, std::shared_ptr<db::DatabaseManager>)> start_calendar_listener;
  std::function<boost::asio::awaitable<void>()> backfill_speakers;
  // The live meeting transcription controller, spawned by start when none runs (empty: none;
  // the library above the manager provides it, the record start-up installs it).
  using SpawnMeetingStreaming = std::function<runtime::JoinHandle<void>(
      core::MeetingStreamingConfig, LiveAudioTap, runtime::broadcast::Receiver<LiveAudioChunk>,
      std::shared_ptr<db::DatabaseManager>, std::shared_ptr<runtime::RwLock<std::shared_ptr<TranscriptionEngine>>>)>;
  SpawnMeetingStreaming spawn_meeting_streaming;
  // The segment drain at stop: 5 s, looked at every 100 ms.
  std::chrono::milliseconds drain_limit{5000};
  std::chrono::milliseconds drain_poll{100};
};
AudioManagerHooks default_audio_manager_hooks();

class AudioManager : public std::enable_shared_from_this<AudioManager> {
 public:
  // Errors: "Invalid embedding model path". Missing models and a Silero engine that cannot be
  // built are warnings.
  static boost::asio::awaitable<std::expected<std::shared_ptr<AudioManager>, AudioError>> create(
      AudioManagerOptions options, std::shared_ptr<db::DatabaseManager> db, AudioManagerHooks hooks = {});
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  // ---- life cycle ----
  boost::asio::awaitable<std::expected<void, AudioError>> start();
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<AudioManagerStatus> status();
  // What a last release does, now: the sweep, the monitor, every device, the handlers and the
  // recording tasks end.
  boost::asio::awaitable<void> release();

  // ---- read operations (copies) ----
  boost::asio::awaitable<std::set<std::string>> enabled_devices();
  boost::asio::awaitable<std::set<std::string>> user_disabled_devices();
  boost::asio::awaitable<bool> use_system_default_audio();
  boost::asio::awaitable<std::shared_ptr<const AudioTranscriptionEngine>> transcription_engine();
  boost::asio::awaitable<std::optional<core::DeepgramConfig>> deepgram_config();
  boost::asio::awaitable<std::optional<OpenAICompatibleConfig>> openai_compatible_config();
  boost::asio::awaitable<std::vector<Language>> languages();
  boost::asio::awaitable<std::shared_ptr<MeetingDetector>> meeting_detector();
  boost::asio::awaitable<void> set_meeting_detector(std::shared_ptr<MeetingDetector> detector);
  boost::asio::awaitable<AudioManagerOptions> options_copy();
  boost::asio::awaitable<void> remove_enabled_entry(std::string entry);
  void set_transcript_listener(std::shared_ptr<const TranscriptListener> listener);

  // ---- devices ----
  // Starts one device unless it is DRM-paused or user-disabled (success then); opens its stream
  // when needed, makes sure one recording task runs, and adds it to the enabled devices.
  boost::asio::awaitable<std::expected<void, AudioError>> start_device(AudioDevice device);
  boost::asio::awaitable<std::expected<void, AudioError>> stop_device(AudioDevice device);
  boost::asio::awaitable<std::expected<void, AudioError>> stop_and_remove_device(std::string name);
  boost::asio::awaitable<std::expected<void, AudioError>> cleanup_stale_device(std::string name);
  // The audio routes: a user's pause keeps the device from starting by itself; a resume takes
  // it off that list and starts it.
  boost::asio::awaitable<std::expected<void, AudioError>> pause_device(std::string text);
  boost::asio::awaitable<std::expected<void, AudioError>> resume_device(std::string text);
  boost::asio::awaitable<std::expected<void, AudioError>> pause_output_devices_for_drm();
  boost::asio::awaitable<std::expected<void, AudioError>> resume_output_devices_after_drm();
  boost::asio::awaitable<std::vector<AudioDevice>> drm_paused_devices();

  std::vector<AudioDevice> recording_devices() const;  // keys of the recording tasks map
  std::vector<AudioDevice> finished_recordings() const;
  bool device_is_recording(const AudioDevice& device) const;
  bool any_device_recording() const;

  // ---- handlers ----
  boost::asio::awaitable<std::expected<runtime::JoinHandle<void>, AudioError>> start_audio_receiver_handler();
  runtime::JoinHandle<void> start_transcription_receiver_handler(const AudioManagerOptions& options);
  boost::asio::awaitable<runtime::JoinHandle<void>> start_transcription_receiver_handler();
  boost::asio::awaitable<HandlerRestartReport> restart_handlers_for_capability_refresh();
  boost::asio::awaitable<bool> refresh_model_capabilities();
  boost::asio::awaitable<bool> handler_dead(CentralHandler which);
  boost::asio::awaitable<DeadHandlerRestart> restart_if_dead(CentralHandler which);

  // ---- shared parts ----
  const std::shared_ptr<DeviceManager>& device_manager() const { return device_manager_; }
  const std::shared_ptr<AudioMetrics>& metrics() const { return metrics_; }
  const LiveAudioTap& live_audio() const { return live_audio_; }
  const std::shared_ptr<SegmentationManager>& segmentation_manager() const { return segmentation_; }
  const std::shared_ptr<SharedVadEngine>& vad_engine() const { return vad_; }
  const std::shared_ptr<SegmentReceiver>& segment_receiver() const { return segment_rx_; }
  const std::shared_ptr<SegmentSender>& segment_sender() const { return segment_tx_; }
  const std::shared_ptr<db::DatabaseManager>& db() const { return db_; }
  std::shared_ptr<runtime::RwLock<std::shared_ptr<TranscriptionEngine>>> engine_slot() const { return engine_slot_; }
  std::shared_ptr<TaskSlot> audio_handler_slot() const { return audio_handler_task_; }
  std::shared_ptr<TaskSlot> transcription_handler_slot() const { return transcription_handler_task_; }
  std::shared_ptr<TaskSlot> reconciliation_slot() const { return reconciliation_task_; }
  const AudioManagerHooks& hooks() const { return hooks_; }
  const std::shared_ptr<std::atomic<bool>>& aux_flag() const { return aux_flag_; }

  struct RecordingTasks;
  struct DeviceLocks;

 private:
  AudioManager() = default;
  boost::asio::awaitable<std::expected<void, AudioError>> start_body();
  boost::asio::awaitable<std::expected<void, AudioError>> start_device_locked(const AudioDevice& device,
                                                                              const std::string& shown_as);
  boost::asio::awaitable<std::expected<void, AudioError>> stop_device_locked(const AudioDevice& device);
  boost::asio::awaitable<runtime::SemaphorePermit> lock_device(const AudioDevice& device);
  boost::asio::awaitable<void> abort_slot(TaskSlot& slot);
  audio_manager::reconciliation::ReconcileInputs reconcile_inputs(const AudioManagerOptions& opts) const;
  PendingChunksTranscriber pending_transcriber(const AudioManagerOptions& opts);
  audio_manager::ReconciliationHandles reconciliation_handles();

  std::shared_ptr<runtime::RwLock<AudioManagerOptions>> options_;
  std::shared_ptr<DeviceManager> device_manager_;
  std::shared_ptr<SegmentationManager> segmentation_;
  std::shared_ptr<runtime::RwLock<AudioManagerStatus>> status_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::shared_ptr<SharedVadEngine> vad_;
  std::shared_ptr<RecordingTasks> recording_handles_;
  std::shared_ptr<SegmentSender> segment_tx_;
  std::shared_ptr<SegmentReceiver> segment_rx_;
  std::shared_ptr<ResultsReceiver> transcription_rx_;
  std::shared_ptr<ResultsSender> transcription_tx_;
  std::shared_ptr<TaskSlot> transcription_handler_task_;
  std::shared_ptr<TaskSlot> meeting_streaming_task_;
  std::shared_ptr<TaskSlot> audio_handler_task_;
  std::shared_ptr<AudioMetrics> metrics_;
  std::shared_ptr<runtime::RwLock<std::shared_ptr<MeetingDetector>>> meeting_detector_;
  LiveAudioTap live_audio_ = LiveAudioTap::create();
  std::shared_ptr<std::atomic<bool>> aux_flag_;
  std::shared_ptr<const TranscriptListener> listener_;
  std::shared_ptr<runtime::RwLock<std::shared_ptr<TranscriptionEngine>>> engine_slot_;
  std::shared_ptr<TaskSlot> reconciliation_task_;
  std::shared_ptr<runtime::RwLock<std::vector<AudioDevice>>> drm_paused_;
  std::shared_ptr<runtime::RwLock<std::set<std::string>>> user_disabled_;

  // One start or stop at a time.
  std::shared_ptr<runtime::Semaphore> lifecycle_ = std::make_shared<runtime::Semaphore>(1);
  std::shared_ptr<DeviceLocks> device_locks_;
  mutable std::mutex listener_mu_;
  AudioManagerHooks hooks_;
};

// The process-wide device monitor slot.
boost::asio::awaitable<void> stop_device_monitor();
boost::asio::awaitable<void> start_device_monitor(std::shared_ptr<AudioManager> manager);
bool device_monitor_running();

// The monitor's view of a manager (the device layer for listings and defaults).
std::shared_ptr<MonitorHost> manager_monitor_host(std::shared_ptr<AudioManager> manager);

}  // namespace vistrel::audio
