#include "vistrel/settings/recording_settings.hpp"

#include <array>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/settings/device_tier.hpp"

#include "json_value.hpp"
#include "value_read.hpp"

namespace vistrel::settings {
namespace {

using RS = RecordingSettings;

template <class T>
constexpr FieldKind kind_of() {
  return static_cast<FieldKind>(FieldMember(static_cast<T RS::*>(nullptr)).index());
}

template <class T>
FieldDescriptor field(std::string_view key, T RS::*member, bool secret = false) {
  FieldDescriptor d{key, kind_of<T>(), FieldMember(member)};
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    d.min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    d.max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    d.max = std::numeric_limits<std::uint64_t>::max();
  }
  d.secret = secret;
  return d;
}

FieldDescriptor tier_field(std::string_view key, std::string RS::*member) {
  FieldDescriptor d = field(key, member);
  d.tier_default = true;
  return d;
}

const std::array<FieldDescriptor, kRecordingSettingsFieldCount>& table() {
  static const std::array<FieldDescriptor, kRecordingSettingsFieldCount> fields{
      field("disableAudio", &RS::disable_audio),
      tier_field("audioTranscriptionEngine", &RS::audio_transcription_engine),
      field("transcriptionMode", &RS::transcription_mode),
      field("meetingLiveTranscriptionEnabled", &RS::meeting_live_transcription_enabled),
      field("meetingLiveTranscriptionProvider", &RS::meeting_live_transcription_provider),
      field("audioDevices", &RS::audio_devices),
      field("useSystemDefaultAudio", &RS::use_system_default_audio),
      field("experimentalCoreaudioSystemAudio", &RS::experimental_coreaudio_system_audio),
      field("windowsInputAecEnabled", &RS::windows_input_aec_enabled),
      field("macosInputVpioEnabled", &RS::macos_input_vpio_enabled),
      field("audioChunkDuration", &RS::audio_chunk_duration),
      field("deepgramApiKey", &RS::deepgram_api_key, true),
      field("filterMusic", &RS::filter_music),
      field("batchMaxDurationSecs", &RS::batch_max_duration_secs),
      field("vocabularyWords", &RS::vocabulary_words),
      field("disableVision", &RS::disable_vision),
      field("disableTimeline", &RS::disable_timeline),
      field("monitorIds", &RS::monitor_ids),
      field("useAllMonitors", &RS::use_all_monitors),
      field("videoQuality", &RS::video_quality),
      field("maxSnapshotWidth", &RS::max_snapshot_width),
      field("disableSnapshotCompaction", &RS::disable_snapshot_compaction),
      field("disableMeetingDetector", &RS::disable_meeting_detector),
      field("ignoredMeetingApps", &RS::ignored_meeting_apps),
      field("idleCaptureIntervalMs", &RS::idle_capture_interval_ms),
      field("visualCheckIntervalMs", &RS::visual_check_interval_ms),
      field("visualChangeThreshold", &RS::visual_change_threshold),
      field("minCaptureIntervalMs", &RS::min_capture_interval_ms),
      field("hdRecordingDefault", &RS::hd_recording_default),
      field("hdRecordingIntervalMs", &RS::hd_recording_interval_ms),
      field("captureOnKeystroke", &RS::capture_on_keystroke),
      field("captureOnClipboard", &RS::capture_on_clipboard),
      field("captureScroll", &RS::capture_scroll),
      field("prioritizeInputLatency", &RS::prioritize_input_latency),
      field("extractionThreadPriority", &RS::extraction_thread_priority),
      field("pauseExtractionOnInputMs", &RS::pause_extraction_on_input_ms),
      field("ignoredWindows", &RS::ignored_windows),
      field("includedWindows", &RS::included_windows),
      field("ignoredUrls", &RS::ignored_urls),
      field("ignoreIncognitoWindows", &RS::ignore_incognito_windows),
      field("pauseOnDrmContent", &RS::pause_on_drm_content),
      field("disableClipboardCapture", &RS::disable_clipboard_capture),
      field("disableKeyboardCapture", &RS::disable_keyboard_capture),
      field("recordWhileLocked", &RS::record_while_locked),
      field("languages", &RS::languages),
      field("usePiiRemoval", &RS::use_pii_removal),
      field("asyncPiiRedaction", &RS::async_pii_redaction),
      field("asyncImagePiiRedaction", &RS::async_image_pii_redaction),
      field("piiBackend", &RS::pii_backend),
      field("piiRedactionLabels", &RS::pii_redaction_labels),
      field("userId", &RS::user_id, true),
      field("userName", &RS::user_name),
      field("openaiCompatibleEndpoint", &RS::openai_compatible_endpoint),
      field("openaiCompatibleApiKey", &RS::openai_compatible_api_key, true),
      field("openaiCompatibleModel", &RS::openai_compatible_model),
      field("openaiCompatibleHeaders", &RS::openai_compatible_headers),
      field("openaiCompatibleRawAudio", &RS::openai_compatible_raw_audio),
      field("port", &RS::port),
      field("powerMode", &RS::power_mode),
      field("useChineseMirror", &RS::use_chinese_mirror),
      field("analyticsEnabled", &RS::analytics_enabled),
      field("analyticsId", &RS::analytics_id),
      field("enableWorkflowEvents", &RS::enable_workflow_events),
      field("deviceTier", &RS::device_tier),
      field("scheduleEnabled", &RS::schedule_enabled),
      field("scheduleRules", &RS::schedule_rules),
      field("apiAuth", &RS::api_auth),
      field("apiKey", &RS::api_key, true),
      field("listenOnLan", &RS::listen_on_lan),
  };
  return fields;
}

std::string quote_text(std::string_view s) { return fmt::format("{:?}", s); }

std::string debug_text(std::string_view s, bool secret) { return quote_text(secret ? mask_secret(s) : std::string(s)); }

std::string debug_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + quote_text(list[i]);
  return out + "]";
}

std::string debug_value(const FieldDescriptor& f, const RecordingSettings& s) {
  return std::visit(
      [&](auto member) -> std::string {
        const auto& v = s.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
          return v ? (*v ? "Some(true)" : "Some(false)") : "None";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return debug_text(v, f.secret);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          return v ? fmt::format("Some({})", debug_text(*v, f.secret)) : "None";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return debug_list(v);
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>> ||
                             std::is_same_v<T, std::optional<double>>) {
          return v ? fmt::format("Some({})", *v) : "None";
        } else if constexpr (std::is_same_v<T, std::optional<StringMap>>) {
          if (!v) return "None";
          std::string out = "Some({";
          bool first = true;
          for (const auto& [name, value] : *v) {
            out += fmt::format("{}{}: {}", first ? "" : ", ", quote_text(name), quote_text(mask_secret(value)));
            first = false;
          }
          return out + "})";
        } else if constexpr (std::is_same_v<T, std::vector<VocabEntry>>) {
          std::string out = "[";
          for (std::size_t i = 0; i < v.size(); ++i) {
            out += fmt::format("{}VocabEntry {{ word: {}, replace_with: {} }}", i ? ", " : "", quote_text(v[i].word),
                               v[i].replace_with ? fmt::format("Some({})", quote_text(*v[i].replace_with)) : "None");
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, std::vector<ScheduleRule>>) {
          std::string out = "[";
          for (std::size_t i = 0; i < v.size(); ++i) {
            out += fmt::format("{}ScheduleRule {{ dayOfWeek: {}, startTime: {}, endTime: {}, recordMode: {} }}",
                               i ? ", " : "", v[i].day_of_week, quote_text(v[i].start_time), quote_text(v[i].end_time),
                               quote_text(v[i].record_mode));
          }
          return out + "]";
        } else {
          return fmt::format("{}", v);
        }
      },
      f.member);
}

nlohmann::ordered_json string_list_json(const std::vector<std::string>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

SettingsError value_error(std::string_view context, detail::Fault fault) {
  return SettingsError{SettingsErrorKind::value, std::string(context), std::move(fault.message)};
}

}  // namespace

bool FieldDescriptor::optional() const noexcept {
  switch (kind) {
    case FieldKind::optional_flag:
    case FieldKind::optional_text:
    case FieldKind::optional_u64:
    case FieldKind::optional_f64:
    case FieldKind::optional_text_map:
      return true;
    default:
      return false;
  }
}

std::string_view FieldDescriptor::expected_text() const noexcept {
  switch (kind) {
    case FieldKind::flag:
    case FieldKind::optional_flag:
      return "a boolean";
    case FieldKind::text:
    case FieldKind::optional_text:
      return "a string";
    case FieldKind::u16:
      return "u16";
    case FieldKind::u32:
      return "u32";
    case FieldKind::i32:
      return "i32";
    case FieldKind::u64:
    case FieldKind::optional_u64:
      return "u64";
    case FieldKind::optional_f64:
      return "f64";
    case FieldKind::optional_text_map:
      return "a map";
    case FieldKind::text_list:
    case FieldKind::vocab_list:
    case FieldKind::schedule_list:
      return "a sequence";
  }
  return "a value";
}

std::span<const FieldDescriptor> recording_settings_fields() noexcept { return table(); }

const FieldDescriptor* find_recording_settings_field(std::string_view key) noexcept {
  for (const auto& f : table()) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

RecordingSettings RecordingSettings::defaults() {
  RecordingSettings s;
  s.audio_transcription_engine = std::string(default_audio_engine_for_tier(detect_device_tier()));
  return s;
}

std::vector<std::string> vocabulary_terms(std::span<const VocabEntry> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.replace_with.value_or(e.word));
  return out;
}

std::string mask_secret(std::string_view secret) { return secret.empty() ? std::string() : std::string("***"); }

std::string debug_string(const RecordingSettings& settings) {
  std::string out = "RecordingSettings { ";
  bool first = true;
  for (const auto& f : table()) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", f.key, debug_value(f, settings));
    first = false;
  }
  return out + " }";
}

std::expected<ScheduleRule, SettingsError> schedule_rule_from_json(const nlohmann::ordered_json& value) {
  auto r = detail::read_schedule_rule(detail::JsonValue(value));
  if (!r) return std::unexpected(value_error("scheduleRules", std::move(r.error())));
  return std::move(*r);
}

std::expected<VocabEntry, SettingsError> vocab_entry_from_json(const nlohmann::ordered_json& value) {
  auto r = detail::read_vocab_entry(detail::JsonValue(value));
  if (!r) return std::unexpected(value_error("vocabularyWords", std::move(r.error())));
  return std::move(*r);
}

nlohmann::ordered_json schedule_rule_to_json(const ScheduleRule& rule) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["dayOfWeek"] = rule.day_of_week;
  j["startTime"] = rule.start_time;
  j["endTime"] = rule.end_time;
  j["recordMode"] = rule.record_mode;
  return j;
}

nlohmann::ordered_json vocab_entry_to_json(const VocabEntry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["word"] = entry.word;
  if (entry.replace_with) j["replace_with"] = *entry.replace_with;
  return j;
}

std::expected<void, SettingsError> read_field_json(const FieldDescriptor& field, RecordingSettings& settings,
                                                   const nlohmann::ordered_json& value) {
  if (auto fault = detail::read_field(field, settings, detail::JsonValue(value))) {
    return std::unexpected(value_error(field.key, std::move(*fault)));
  }
  return {};
}

nlohmann::ordered_json field_to_json(const FieldDescriptor& field, const RecordingSettings& settings) {
  return std::visit(
      [&](auto member) -> nlohmann::ordered_json {
        const auto& v = settings.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return string_list_json(v);
        } else if constexpr (std::is_same_v<T, std::optional<StringMap>>) {
          if (!v) return nullptr;
          nlohmann::ordered_json o = nlohmann::ordered_json::object();
          for (const auto& [name, value] : *v) o[name] = value;
          return o;
        } else if constexpr (std::is_same_v<T, std::vector<VocabEntry>>) {
          nlohmann::ordered_json a = nlohmann::ordered_json::array();
          for (const auto& e : v) a.push_back(vocab_entry_to_json(e));
          return a;
        } else if constexpr (std::is_same_v<T, std::vector<ScheduleRule>>) {
          nlohmann::ordered_json a = nlohmann::ordered_json::array();
          for (const auto& r : v) a.push_back(schedule_rule_to_json(r));
          return a;
        } else if constexpr (requires { v.has_value(); }) {
          if (!v) return nullptr;
          return *v;
        } else {
          return v;
        }
      },
      field.member);
}

std::string_view kind_name(SettingsErrorKind kind) noexcept {
  switch (kind) {
    case SettingsErrorKind::read:
      return "read";
    case SettingsErrorKind::parse:
      return "parse";
    case SettingsErrorKind::value:
      return "value";
  }
  return "unknown";
}

}  // namespace vistrel::settings
