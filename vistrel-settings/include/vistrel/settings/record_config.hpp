#pragma once
// The flat record configuration that the `record` start-up builds once from the assembled
// settings and hands to every later band.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/language.hpp"
#include "vistrel/core/meeting_streaming.hpp"
#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/settings/device_tier.hpp"
#include "vistrel/settings/recording_settings.hpp"

namespace vistrel::settings {

// Windows that are always ignored, appended unless already listed (ASCII case ignored).
inline constexpr std::array<std::string_view, 4> kDefaultIgnoredWindows{"1Password", "Bitwarden", "Keychain Access",
                                                                        ".env"};

// The per-tier audio value handed twice to the audio manager: 1000 / 500 / 100; unset or
// unrecognised tiers take the High column. (The database tuning of the tier is Database core's.)
std::uint32_t tier_audio_value(std::optional<DeviceTier> tier) noexcept;

struct RecordConfig {
  // Capture timing and limits.
  std::optional<std::uint64_t> batch_max_duration_secs;
  std::optional<std::uint64_t> idle_capture_interval_ms;
  std::optional<std::uint64_t> visual_check_interval_ms;
  std::optional<double> visual_change_threshold;
  std::optional<std::uint64_t> min_capture_interval_ms;
  std::filesystem::path data_dir;

  core::MeetingStreamingConfig meeting_streaming;

  // Texts and lists.
  std::string audio_transcription_engine;
  std::string transcription_mode;
  std::string meeting_live_transcription_provider;
  std::vector<std::string> audio_devices;
  std::vector<std::string> monitor_ids;
  std::vector<std::string> ignored_windows;  // with the built-in defaults appended
  std::vector<std::string> included_windows;
  std::vector<std::string> ignored_urls;
  std::vector<core::Language> languages;  // recognised ones, in order
  std::string video_quality;
  std::string analytics_id;
  std::vector<VocabEntry> vocabulary_words;
  std::vector<ScheduleRule> schedule_rules;
  std::vector<std::string> ignored_meeting_apps;
  std::string extraction_thread_priority;

  // Numbers.
  std::uint64_t hd_recording_interval_ms = 100;
  std::uint64_t pause_extraction_on_input_ms = 150;
  std::uint32_t max_snapshot_width = 1920;
  std::uint16_t port = 3030;
  std::uint32_t audio_chunk_duration = 30;  // seconds; negative settings raised to 0

  // Credentials and endpoints.
  std::optional<std::string> deepgram_api_key;  // neither empty nor "default"
  std::optional<core::DeepgramConfig> transcription_endpoint;
  std::optional<std::string> user_id;  // none when empty
  std::optional<std::string> user_name;
  std::optional<std::string> openai_compatible_endpoint;
  std::optional<std::string> openai_compatible_api_key;
  std::optional<std::string> openai_compatible_model;
  std::optional<StringMap> openai_compatible_headers;
  std::string pii_backend;
  std::vector<std::string> pii_redaction_labels;
  std::optional<std::string> power_mode;

  // Device tier in force for tuning (none: the default column), and its audio value.
  std::optional<DeviceTier> device_tier;
  std::uint32_t tier_audio_value = 1000;

  std::optional<std::string> api_key;        // always none here; the start-up fills it
  std::string listen_address = "127.0.0.1";  // "0.0.0.0" with listenOnLan

  // Flags.
  bool disable_audio = false;
  bool disable_vision = false;
  bool disable_timeline = false;
  bool use_pii_removal = false;
  bool async_pii_redaction = false;
  bool async_image_pii_redaction = false;
  bool filter_music = false;
  bool batch_mode = true;  // transcriptionMode exactly "batch" or "smart"
  bool use_system_default_audio = true;
  bool experimental_coreaudio_system_audio = false;
  bool windows_input_aec_enabled = false;
  bool macos_input_vpio_enabled = false;
  bool use_all_monitors = true;
  bool ignore_incognito_windows = true;
  bool pause_on_drm_content = false;
  bool disable_clipboard_capture = true;
  bool disable_keyboard_capture = true;
  bool openai_compatible_raw_audio = false;
  bool enable_workflow_events = false;
  bool use_chinese_mirror = false;
  bool analytics_enabled = true;
  bool schedule_enabled = false;
  bool disable_snapshot_compaction = false;
  bool disable_meeting_detector = false;
  bool prioritize_input_latency = false;
  bool api_auth = true;          // apiAuth or listenOnLan
  bool encrypt_secrets = false;  // no setting feeds it
  std::optional<bool> capture_on_keystroke;
  std::optional<bool> capture_on_clipboard;
  std::optional<bool> capture_scroll;

  // hdRecordingDefault: 1 "always", 2 "never", 0 otherwise (exact).
  std::uint8_t hd_default_code = 0;

  // The engine parsed from audio_transcription_engine; a failure is kept for the start-up to report.
  std::expected<core::AudioTranscriptionEngine, core::TranscriptionEngineError> parsed_engine =
      core::AudioTranscriptionEngine::Disabled;
};

// Never fails. Sets the process-wide record-while-locked flag from `recordWhileLocked`.
// The environment (VISTREL_MEETING_*, DEEPGRAM_API_KEY) is read through `env` only.
RecordConfig build_record_config(const RecordingSettings& settings, const std::filesystem::path& data_dir,
                                 const core::EnvReader& env);
RecordConfig build_record_config(const RecordingSettings& settings, const std::filesystem::path& data_dir);

// Debug form with every credential masked (Deepgram key, endpoint key, user id, OpenAI key,
// header values, API key, cloud token, live Deepgram key).
std::string debug_string(const RecordConfig& config);

}  // namespace vistrel::settings
