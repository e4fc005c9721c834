#include "vistrel/settings/record_config.hpp"

#include <atomic>

#include <fmt/format.h>

#include "vistrel/events/flags.hpp"

namespace vistrel::settings {
namespace {

using core::MeetingStreamingProvider;
using P = MeetingStreamingProvider;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::optional<std::string> key_unless_default(const std::string& key) {
  if (key.empty() || key == "default") return std::nullopt;
  return key;
}

core::MeetingStreamingConfig live_config(const RecordingSettings& s, std::optional<std::string> live_language,
                                         const core::EnvReader& env) {
  core::MeetingStreamingConfig c = core::MeetingStreamingConfig::from_env(env);

  P provider =
      core::parse_meeting_streaming_provider(s.meeting_live_transcription_provider).value_or(P::SelectedEngine);
  const auto user_id = core::nonblank_trimmed(s.user_id);
  // A signed-in user transcribes meetings live through the maker's cloud.
  if (provider == P::SelectedEngine && s.meeting_live_transcription_enabled && user_id) provider = P::VistrelCloud;

  c.enabled = s.meeting_live_transcription_enabled;
  c.cloud_token = user_id;
  c.language = std::move(live_language);
  c.local_speaker_name = s.user_name ? core::nonblank_trimmed(*s.user_name) : std::nullopt;
  c.provider = provider;

  auto model_from_env = [&] {
    return core::env_nonblank_trimmed(env, core::env::kTranscriptionModel)
        .value_or(std::string(core::kDefaultLiveModel));
  };
  switch (provider) {
    case P::DeepgramLive: {
      const std::string_view written = s.meeting_live_transcription_provider;
      std::optional<std::string> key;
      if (written == "deepgram-live" || written == "deepgram_live") key = core::nonblank_trimmed(s.deepgram_api_key);
      if (!key) key = core::deepgram_live_api_key_from_env(env, P::DeepgramLive);
      c.deepgram_api_key = std::move(key);
      c.url = core::websocket_url_from_env(env, core::env::kDeepgramLiveUrl, core::deepgram_live_listen_url(),
                                           "/v1/listen");
      c.model = model_from_env();
      break;
    }
    case P::VistrelCloud:
      c.url = core::websocket_url_from_env(env, core::env::kRealtimeUrl, core::cloud_realtime_url(), "/v1/realtime");
      c.model = model_from_env();
      break;
    case P::SelectedEngine:
      // Live audio goes to the configured engine; the URL stays as the environment gave it.
      c.deepgram_api_key.reset();
      c.model = std::string(core::kSelectedEngineModel);
      break;
    case P::Disabled:
      break;
  }
  return c;
}

std::string q(std::string_view s) { return fmt::format("{:?}", s); }
std::string q_opt(const std::optional<std::string>& s) { return s ? fmt::format("Some({})", q(*s)) : "None"; }
std::string masked_opt(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", q(mask_secret(*s))) : "None";
}
std::string list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + q(v[i]);
  return out + "]";
}
template <class T>
std::string opt(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

std::uint32_t tier_audio_value(std::optional<DeviceTier> tier) noexcept {
  if (tier == DeviceTier::Mid) return 500;
  if (tier == DeviceTier::Low) return 100;
  return 1000;
}

RecordConfig build_record_config(const RecordingSettings& settings, const std::filesystem::path& data_dir,
                                 const core::EnvReader& env) {
  RecordingSettings s = settings;
  RecordConfig c;

  for (std::string_view name : kDefaultIgnoredWindows) {
    bool present = false;
    for (const auto& w : s.ignored_windows) present = present || ascii_iequal(w, name);
    if (!present) s.ignored_windows.emplace_back(name);
  }

  events::RECORD_WHILE_LOCKED.store(s.record_while_locked, std::memory_order_seq_cst);

  c.parsed_engine = core::parse_transcription_engine(s.audio_transcription_engine);
  c.batch_mode = s.transcription_mode == "batch" || s.transcription_mode == "smart";

  for (const auto& text : s.languages) {
    if (text == "default") continue;
    if (auto lang = core::parse_language(text)) c.languages.push_back(*lang);
  }
  std::optional<std::string> live_language;
  if (c.languages.size() == 1) live_language = std::string(core::language_code(c.languages.front()));

  if (s.audio_transcription_engine == "deepgram") {
    if (auto key = key_unless_default(s.deepgram_api_key))
      c.transcription_endpoint = core::deepgram_direct_config(*key);
  } else if (s.audio_transcription_engine == "vistrel-cloud") {
    if (!s.user_id.empty())
      c.transcription_endpoint = core::DeepgramConfig{core::cloud_listen_url(), s.user_id, "Bearer"};
  }
  c.deepgram_api_key = key_unless_default(s.deepgram_api_key);
  if (!s.user_id.empty()) c.user_id = s.user_id;

  const auto tier = s.device_tier ? parse_device_tier(*s.device_tier) : std::nullopt;
  c.device_tier = tier;
  c.tier_audio_value = tier_audio_value(tier);

  c.api_auth = s.api_auth || s.listen_on_lan;
  c.listen_address = s.listen_on_lan ? "0.0.0.0" : "127.0.0.1";

  c.meeting_streaming = live_config(s, std::move(live_language), env);

  c.batch_max_duration_secs = s.batch_max_duration_secs;
  c.idle_capture_interval_ms = s.idle_capture_interval_ms;
  c.visual_check_interval_ms = s.visual_check_interval_ms;
  c.visual_change_threshold = s.visual_change_threshold;
  c.min_capture_interval_ms = s.min_capture_interval_ms;
  c.data_dir = data_dir;
  c.audio_transcription_engine = std::move(s.audio_transcription_engine);
  c.transcription_mode = std::move(s.transcription_mode);
  c.meeting_live_transcription_provider = std::move(s.meeting_live_transcription_provider);
  c.audio_devices = std::move(s.audio_devices);
  c.monitor_ids = std::move(s.monitor_ids);
  c.ignored_windows = std::move(s.ignored_windows);
  c.included_windows = std::move(s.included_windows);
  c.ignored_urls = std::move(s.ignored_urls);
  c.video_quality = std::move(s.video_quality);
  c.analytics_id = std::move(s.analytics_id);
  c.vocabulary_words = std::move(s.vocabulary_words);
  c.schedule_rules = std::move(s.schedule_rules);
  c.ignored_meeting_apps = std::move(s.ignored_meeting_apps);
  c.extraction_thread_priority = std::move(s.extraction_thread_priority);
  c.hd_recording_interval_ms = s.hd_recording_interval_ms;
  c.pause_extraction_on_input_ms = s.pause_extraction_on_input_ms;
  c.max_snapshot_width = s.max_snapshot_width;
  c.port = s.port;
  c.audio_chunk_duration = s.audio_chunk_duration < 0 ? 0u : static_cast<std::uint32_t>(s.audio_chunk_duration);
  c.user_name = std::move(s.user_name);
  c.openai_compatible_endpoint = std::move(s.openai_compatible_endpoint);
  c.openai_compatible_api_key = std::move(s.openai_compatible_api_key);
  c.openai_compatible_model = std::move(s.openai_compatible_model);
  c.openai_compatible_headers = std::move(s.openai_compatible_headers);
  c.pii_backend = std::move(s.pii_backend);
  c.pii_redaction_labels = std::move(s.pii_redaction_labels);
  c.power_mode = std::move(s.power_mode);
  c.api_key.reset();
  c.disable_audio = s.disable_audio;
  c.disable_vision = s.disable_vision;
  c.disable_timeline = s.disable_timeline;
  c.use_pii_removal = s.use_pii_removal;
  c.async_pii_redaction = s.async_pii_redaction;
  c.async_image_pii_redaction = s.async_image_pii_redaction;
  c.filter_music = s.filter_music;
  c.use_system_default_audio = s.use_system_default_audio;
  c.experimental_coreaudio_system_audio = s.experimental_coreaudio_system_audio;
  c.windows_input_aec_enabled = s.windows_input_aec_enabled;
  c.macos_input_vpio_enabled = s.macos_input_vpio_enabled;
  c.use_all_monitors = s.use_all_monitors;
  c.ignore_incognito_windows = s.ignore_incognito_windows;
  c.pause_on_drm_content = s.pause_on_drm_content;
  c.disable_clipboard_capture = s.disable_clipboard_capture;
  c.disable_keyboard_capture = s.disable_keyboard_capture;
  c.openai_compatible_raw_audio = s.openai_compatible_raw_audio;
  c.enable_workflow_events = s.enable_workflow_events;
  c.use_chinese_mirror = s.use_chinese_mirror;
  c.analytics_enabled = s.analytics_enabled;
  c.schedule_enabled = s.schedule_enabled;
  c.disable_snapshot_compaction = s.disable_snapshot_compaction;
  c.disable_meeting_detector = s.disable_meeting_detector;
  c.prioritize_input_latency = s.prioritize_input_latency;
  c.encrypt_secrets = false;
  c.capture_on_keystroke = s.capture_on_keystroke;
  c.capture_on_clipboard = s.capture_on_clipboard;
  c.capture_scroll = s.capture_scroll;
  c.hd_default_code = s.hd_recording_default == "always" ? 1 : s.hd_recording_default == "never" ? 2 : 0;
  return c;
}

RecordConfig build_record_config(const RecordingSettings& settings, const std::filesystem::path& data_dir) {
  return build_record_config(settings, data_dir, core::process_env_reader());
}

std::string debug_string(const RecordConfig& c) {
  std::vector<std::string> langs;
  for (auto l : c.languages) langs.emplace_back(core::language_code(l));
  const auto& m = c.meeting_streaming;
  std::string endpoint = "None";
  if (c.transcription_endpoint) {
    endpoint = fmt::format("Some(DeepgramConfig {{ endpoint: {}, api_key: {}, auth_scheme: {} }})",
                           q(c.transcription_endpoint->endpoint), q(mask_secret(c.transcription_endpoint->api_key)),
                           q(c.transcription_endpoint->auth_scheme));
  }
  std::string headers = "None";
  if (c.openai_compatible_headers) {
    headers = "Some({";
    bool first = true;
    for (const auto& [name, value] : *c.openai_compatible_headers) {
      headers += fmt::format("{}{}: {}", first ? "" : ", ", q(name), q(mask_secret(value)));
      first = false;
    }
    headers += "})";
  }
  const std::string engine = c.parsed_engine ? fmt::format("Ok({})", core::display_name(*c.parsed_engine))
                                             : fmt::format("Err({})", q(c.parsed_engine.error().message));
  const std::string meeting = fmt::format(
      "MeetingStreamingConfig {{ url: {}, cloud_token: {}, deepgram_api_key: {}, model: {}, language: {}, "
      "local_speaker_name: {}, enabled: {}, persist_finals: {}, provider: {} }}",
      q(m.url), masked_opt(m.cloud_token), masked_opt(m.deepgram_api_key), q_opt(m.model), q_opt(m.language),
      q_opt(m.local_speaker_name), m.enabled, m.persist_finals, core::meeting_streaming_provider_label(m.provider));

  std::string out = "RecordConfig {\n";
  auto line = [&](std::string_view name, const std::string& value) { out += fmt::format("  {}: {},\n", name, value); };
  line("data_dir", q(c.data_dir.string()));
  line("audio_transcription_engine", q(c.audio_transcription_engine));
  line("parsed_engine", engine);
  line("transcription_mode", q(c.transcription_mode));
  line("batch_mode", fmt::format("{}", c.batch_mode));
  line("transcription_endpoint", endpoint);
  line("deepgram_api_key", masked_opt(c.deepgram_api_key));
  line("meeting_live_transcription_provider", q(c.meeting_live_transcription_provider));
  line("meeting_streaming", meeting);
  line("audio_devices", list(c.audio_devices));
  line("audio_chunk_duration", fmt::format("{}", c.audio_chunk_duration));
  line("batch_max_duration_secs", opt(c.batch_max_duration_secs));
  line("languages", list(langs));
  line("vocabulary_words", fmt::format("{} entries", c.vocabulary_words.size()));
  line("monitor_ids", list(c.monitor_ids));
  line("use_all_monitors", fmt::format("{}", c.use_all_monitors));
  line("ignored_windows", list(c.ignored_windows));
  line("included_windows", list(c.included_windows));
  line("ignored_urls", list(c.ignored_urls));
  line("video_quality", q(c.video_quality));
  line("max_snapshot_width", fmt::format("{}", c.max_snapshot_width));
  line("idle_capture_interval_ms", opt(c.idle_capture_interval_ms));
  line("visual_check_interval_ms", opt(c.visual_check_interval_ms));
  line("visual_change_threshold", opt(c.visual_change_threshold));
  line("min_capture_interval_ms", opt(c.min_capture_interval_ms));
  line("hd_recording_interval_ms", fmt::format("{}", c.hd_recording_interval_ms));
  line("hd_default_code", fmt::format("{}", c.hd_default_code));
  line("pause_extraction_on_input_ms", fmt::format("{}", c.pause_extraction_on_input_ms));
  line("extraction_thread_priority", q(c.extraction_thread_priority));
  line("device_tier", c.device_tier ? fmt::format("Some({})", display_text(*c.device_tier)) : "None");
  line("tier_audio_value", fmt::format("{}", c.tier_audio_value));
  line("user_id", masked_opt(c.user_id));
  line("user_name", q_opt(c.user_name));
  line("openai_compatible_endpoint", q_opt(c.openai_compatible_endpoint));
  line("openai_compatible_api_key", masked_opt(c.openai_compatible_api_key));
  line("openai_compatible_model", q_opt(c.openai_compatible_model));
  line("openai_compatible_headers", headers);
  line("pii_backend", q(c.pii_backend));
  line("pii_redaction_labels", list(c.pii_redaction_labels));
  line("power_mode", q_opt(c.power_mode));
  line("port", fmt::format("{}", c.port));
  line("listen_address", q(c.listen_address));
  line("api_auth", fmt::format("{}", c.api_auth));
  line("api_key", masked_opt(c.api_key));
  line("analytics_id", q(c.analytics_id));
  line("schedule_rules", fmt::format("{} rules", c.schedule_rules.size()));
  line("ignored_meeting_apps", list(c.ignored_meeting_apps));
  line("flags",
       fmt::format("disable_audio={} disable_vision={} disable_timeline={} use_pii_removal={} async_pii_redaction={} "
                   "async_image_pii_redaction={} filter_music={} use_system_default_audio={} "
                   "experimental_coreaudio_system_audio={} windows_input_aec_enabled={} macos_input_vpio_enabled={} "
                   "ignore_incognito_windows={} pause_on_drm_content={} disable_clipboard_capture={} "
                   "disable_keyboard_capture={} openai_compatible_raw_audio={} enable_workflow_events={} "
                   "use_chinese_mirror={} analytics_enabled={} schedule_enabled={} disable_snapshot_compaction={} "
                   "disable_meeting_detector={} prioritize_input_latency={} encrypt_secrets={}",
                   c.disable_audio, c.disable_vision, c.disable_timeline, c.use_pii_removal, c.async_pii_redaction,
                   c.async_image_pii_redaction, c.filter_music, c.use_system_default_audio,
                   c.experimental_coreaudio_system_audio, c.windows_input_aec_enabled, c.macos_input_vpio_enabled,
                   c.ignore_incognito_windows, c.pause_on_drm_content, c.disable_clipboard_capture,
                   c.disable_keyboard_capture, c.openai_compatible_raw_audio, c.enable_workflow_events,
                   c.use_chinese_mirror, c.analytics_enabled, c.schedule_enabled, c.disable_snapshot_compaction,
                   c.disable_meeting_detector, c.prioritize_input_latency, c.encrypt_secrets));
  line("capture_overrides", fmt::format("keystroke={} clipboard={} scroll={}", opt(c.capture_on_keystroke),
                                        opt(c.capture_on_clipboard), opt(c.capture_scroll)));
  out += "}";
  return out;
}

}  // namespace vistrel::settings
