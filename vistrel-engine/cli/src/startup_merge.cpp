#include "vistrel/engine/cli/startup_merge.hpp"

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/secrets/recording_store.hpp"

namespace vistrel::engine::cli {
namespace {

namespace es = vistrel::settings;

constexpr std::string_view kLogTarget = "vistrel_engine::cli";

// The settings field is signed 32-bit; a larger option saturates rather than wrapping negative.
std::int32_t chunk_duration(std::uint64_t seconds) noexcept {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(seconds > max ? max : seconds);
}

std::string engine_name(CliAudioTranscriptionEngine engine) { return std::string(value_name(engine)); }

std::vector<std::string> monitor_texts(const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (auto id : ids) out.push_back(std::to_string(id));
  return out;
}

std::vector<std::string> language_codes(const std::vector<Language>& languages) {
  std::vector<std::string> out;
  out.reserve(languages.size());
  for (auto l : languages) out.emplace_back(language_code(l));
  return out;
}

std::string mode_text(TranscriptionMode mode) { return mode == TranscriptionMode::Batch ? "batch" : "realtime"; }

}  // namespace

es::RecordingSettings settings_from_cli(const RecordArgs& a) {
  es::RecordingSettings s;  // the engine is always set below, so the tier-based default is not needed
  s.disable_audio = a.disable_audio;
  s.audio_chunk_duration = chunk_duration(a.audio_chunk_duration);
  s.port = a.port;
  s.audio_devices = a.audio_device;
  s.use_system_default_audio = a.use_system_default_audio;
  s.experimental_coreaudio_system_audio = a.experimental_coreaudio_system_audio;
  s.windows_input_aec_enabled = a.windows_input_aec_enabled;
  s.macos_input_vpio_enabled = a.macos_input_vpio_enabled;
  s.audio_transcription_engine = engine_name(a.audio_transcription_engine);
  s.transcription_mode = mode_text(a.transcription_mode);
  s.deepgram_api_key = a.deepgram_api_key.value_or("");
  s.filter_music = a.filter_music;
  s.disable_vision = a.disable_vision;
  s.monitor_ids = monitor_texts(a.monitor_id);
  s.video_quality = a.video_quality;
  s.disable_snapshot_compaction = a.disable_snapshot_compaction;
  s.disable_meeting_detector = a.disable_meeting_detector;
  s.ignored_meeting_apps = a.ignored_meeting_apps;
  s.ignored_windows = a.ignored_windows;
  s.included_windows = a.included_windows;
  s.ignored_urls = a.ignored_urls;
  s.pause_on_drm_content = a.pause_on_drm_content;
  s.disable_clipboard_capture = a.disable_clipboard_capture;
  s.disable_keyboard_capture = a.disable_keyboard_capture;
  s.languages = language_codes(a.language);
  s.use_pii_removal = a.use_pii_removal;
  s.async_pii_redaction = a.async_pii_redaction;
  s.async_image_pii_redaction = a.async_image_pii_redaction;
  s.pii_backend = a.pii_backend;
  s.pii_redaction_labels = a.pii_redaction_labels;
  s.schedule_rules = a.schedule_rules;
  s.listen_on_lan = a.listen_on_lan;

  // Capture-loop options: no explicit flag, so they only ever reach fresh settings.
  s.idle_capture_interval_ms = a.idle_capture_interval_ms;
  s.visual_check_interval_ms = a.visual_check_interval_ms;
  s.visual_change_threshold = a.visual_change_threshold;
  s.min_capture_interval_ms = a.min_capture_interval_ms;
  s.capture_on_keystroke = a.capture_on_keystroke;
  s.capture_on_clipboard = a.capture_on_clipboard;
  s.capture_scroll = a.capture_scroll;
  s.prioritize_input_latency = a.prioritize_input_latency;
  s.extraction_thread_priority = a.extraction_thread_priority;
  s.pause_extraction_on_input_ms = a.pause_extraction_on_input_ms;

  s.use_all_monitors = a.monitor_id.empty() ? a.use_all_monitors : false;
  s.schedule_enabled = a.schedule_rules.empty() ? a.schedule_enabled : true;
  s.analytics_enabled = !a.disable_telemetry;

  s.disable_timeline = false;
  s.ignore_incognito_windows = true;
  return s;
}

void apply_cli_overrides(const RecordArgs& a, es::RecordingSettings& s, const RecordExplicitFlags& f) {
  if (f.audio_chunk_duration) s.audio_chunk_duration = chunk_duration(a.audio_chunk_duration);
  if (f.port) s.port = a.port;
  if (f.disable_audio) s.disable_audio = a.disable_audio;
  if (f.audio_device) {
    s.audio_devices = a.audio_device;
    s.use_system_default_audio = false;  // before the next flag, which may set it again
  }
  if (f.use_system_default_audio) s.use_system_default_audio = a.use_system_default_audio;
  if ((f.audio_device || f.use_system_default_audio) && !f.disable_audio) {
    if (s.disable_audio) {
      log::warn(kLogTarget, "audio was disabled in the persisted store; an explicit audio-input flag re-enabled it");
    }
    s.disable_audio = false;
  }
  if (f.experimental_coreaudio_system_audio)
    s.experimental_coreaudio_system_audio = a.experimental_coreaudio_system_audio;
  if (f.windows_input_aec_enabled) s.windows_input_aec_enabled = a.windows_input_aec_enabled;
  if (f.macos_input_vpio_enabled) s.macos_input_vpio_enabled = a.macos_input_vpio_enabled;
  if (f.audio_transcription_engine) s.audio_transcription_engine = engine_name(a.audio_transcription_engine);
  if (f.monitor_id) {
    s.monitor_ids = monitor_texts(a.monitor_id);
    s.use_all_monitors = false;
  } else if (f.use_all_monitors) {
    s.use_all_monitors = a.use_all_monitors;
    if (s.use_all_monitors) s.monitor_ids.clear();
  }
  if (f.language) s.languages = language_codes(a.language);
  if (f.use_pii_removal) s.use_pii_removal = a.use_pii_removal;
  if (f.async_pii_redaction) s.async_pii_redaction = a.async_pii_redaction;
  if (f.async_image_pii_redaction) s.async_image_pii_redaction = a.async_image_pii_redaction;
  if (f.pii_backend) s.pii_backend = a.pii_backend;
  if (f.pii_redaction_labels) s.pii_redaction_labels = a.pii_redaction_labels;
  if (f.filter_music) s.filter_music = a.filter_music;
  if (f.disable_vision) {
    s.disable_vision = a.disable_vision;
  } else if (f.monitor_id || f.use_all_monitors) {
    if (s.disable_vision) {
      log::warn(kLogTarget, "vision was disabled in the persisted store; an explicit monitor flag re-enabled it");
    }
    s.disable_vision = false;
  }
  if (f.ignored_windows) s.ignored_windows = a.ignored_windows;
  if (f.included_windows) s.included_windows = a.included_windows;
  if (f.ignored_urls) s.ignored_urls = a.ignored_urls;
  if (f.ignored_meeting_apps) s.ignored_meeting_apps = a.ignored_meeting_apps;
  if (f.deepgram_api_key) s.deepgram_api_key = a.deepgram_api_key.value_or("");
  if (f.transcription_mode) s.transcription_mode = mode_text(a.transcription_mode);
  if (f.disable_telemetry) s.analytics_enabled = !a.disable_telemetry;
  if (f.video_quality) s.video_quality = a.video_quality;
  if (f.pause_on_drm_content) s.pause_on_drm_content = a.pause_on_drm_content;
  if (f.disable_clipboard_capture) s.disable_clipboard_capture = a.disable_clipboard_capture;
  if (f.disable_keyboard_capture) s.disable_keyboard_capture = a.disable_keyboard_capture;
  if (f.api_auth) s.api_auth = a.api_auth;
  if (f.listen_on_lan) s.listen_on_lan = a.listen_on_lan;
  // --encrypt-secrets has no key: it only decides how the save marks the store.
  if (f.disable_snapshot_compaction) s.disable_snapshot_compaction = a.disable_snapshot_compaction;
  if (f.disable_meeting_detector) s.disable_meeting_detector = a.disable_meeting_detector;
  if (f.schedule_enabled) s.schedule_enabled = a.schedule_enabled;
  if (f.schedule_rules) {
    s.schedule_rules = a.schedule_rules;
    if (!s.schedule_rules.empty()) s.schedule_enabled = true;  // after the schedule-enabled flag
  }
}

bool any_explicit_flag(const RecordExplicitFlags& flags) noexcept {
  for (const auto& entry : record_explicit_flag_table())
    if (flags.*(entry.member)) return true;
  return false;
}

std::expected<AssembledSettings, secrets::SecretsError> assemble_recording_settings(
    const std::filesystem::path& data_dir, const RecordArgs& args, const RecordExplicitFlags& flags,
    bool store_key_ready, const StartupMergeEnv& env) {
  const es::MacosVersion version = env.macos_version ? *env.macos_version : es::macos_major_version();
  std::optional<es::DeviceTier> detected;
  auto detect = [&] {
    if (!detected) detected = env.detect_tier ? env.detect_tier() : es::detect_device_tier();
    return *detected;
  };
  auto stderr_line = [&](const std::string& line) {
    if (env.write_stderr_line) {
      env.write_stderr_line(line);
    } else {
      std::fputs((line + "\n").c_str(), stderr);
    }
  };

  // Missing keys take the defaults, whose engine is the tier's.
  es::RecordingSettings defaults;
  defaults.audio_transcription_engine = std::string(es::default_audio_engine_for_tier(detect(), version));
  VISTREL_TRY(auto stored, secrets::settings_from_store(data_dir, defaults));

  AssembledSettings out;
  out.from_store = stored.has_value();
  if (out.from_store) {
    out.settings = std::move(*stored);
    apply_cli_overrides(args, out.settings, flags);
  } else {
    out.settings = settings_from_cli(args);
  }
  auto& s = out.settings;

  if (!s.device_tier) {
    const auto toml_path = data_dir / "config.toml";
    auto toml = es::RecordingSettings::load_toml(toml_path);
    if (toml && toml->device_tier) {
      s.device_tier = std::move(toml->device_tier);
    } else {
      const es::DeviceTier tier = detect();
      stderr_line(fmt::format("detected hardware tier: {}", es::display_text(tier)));
      struct stat st {};
      const bool toml_missing = ::stat(toml_path.c_str(), &st) != 0;
      if (toml_missing && !out.from_store) {
        es::apply_device_tier_defaults(s, tier, version);
        // The presets pick the engine and monitors; what the command line chose comes back.
        s.audio_transcription_engine = engine_name(args.audio_transcription_engine);
        if (!args.monitor_id.empty()) {
          s.monitor_ids = monitor_texts(args.monitor_id);
          s.use_all_monitors = false;
        } else if (args.use_all_monitors) {
          s.use_all_monitors = true;
          s.monitor_ids.clear();
        }
      }
      s.device_tier = std::string(es::settings_text(tier));
    }
  }

  // An unrecognised stored text stays as it is; the machine decides.
  const auto parsed = es::parse_device_tier(*s.device_tier);
  out.tier = parsed ? *parsed : detect();

  if (es::engine_needs_fallback(s.audio_transcription_engine, out.tier, version)) {
    std::string replacement(es::default_audio_engine_for_tier(out.tier, version));
    stderr_line(fmt::format("warning: {} is not supported on this platform, using {} instead",
                            s.audio_transcription_engine, replacement));
    s.audio_transcription_engine = std::move(replacement);
  }

  if (!out.from_store || any_explicit_flag(flags)) {
    const bool mark_encrypted = flags.encrypt_secrets && store_key_ready;
    VISTREL_TRY_VOID(secrets::settings_to_store(data_dir, s, mark_encrypted));
    out.saved = true;
  }
  return out;
}

}  // namespace vistrel::engine::cli
