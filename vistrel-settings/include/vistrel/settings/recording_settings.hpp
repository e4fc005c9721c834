#pragma once
// The engine's settings record, its nested records, the descriptor table of its fields and the
// reader of "config.toml". Every reader and writer of the record (TOML here, the settings store
// elsewhere) walks the one descriptor table, so each key is spelled once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/core/vocabulary.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::settings {

enum class SettingsErrorKind {
  read,   // the file could not be read, or is not UTF-8
  parse,  // not TOML, or a value of the wrong type or range
  value,  // one value (a field or a nested record) does not fit its type
};

std::string_view kind_name(SettingsErrorKind kind) noexcept;

struct SettingsError {
  SettingsErrorKind kind = SettingsErrorKind::value;
  std::string context;  // the file path (read, parse) or the key (value)
  std::string message;  // "failed to read {}: {}", "failed to parse {}: {}", or the fault itself
  // The message alone: the read and parse messages already name the file.
  const std::string& to_string() const { return message; }
};
static_assert(runtime::ComponentError<SettingsError>);

// One window of the work-hours schedule. Keys: dayOfWeek, startTime, endTime, recordMode.
struct ScheduleRule {
  std::uint8_t day_of_week = 0;  // 0 = Monday .. 6 = Sunday; 7..255 match no day
  std::string start_time;        // "HH:MM", compared as bytes
  std::string end_time;
  std::string record_mode;  // "all", "audio_only", "screen_only"
  friend bool operator==(const ScheduleRule&, const ScheduleRule&) = default;
};

// One custom vocabulary entry. Keys (snake_case): word, replace_with.
using VocabEntry = core::VocabEntry;

// For each entry in order: `replace_with` when set, else `word`.
std::vector<std::string> vocabulary_terms(std::span<const VocabEntry> entries);

// Readers of one element from a JSON object (members by key) or array (fields in order).
// Unknown members are skipped; errors are value errors naming the fault.
std::expected<ScheduleRule, SettingsError> schedule_rule_from_json(const nlohmann::ordered_json& value);
std::expected<VocabEntry, SettingsError> vocab_entry_from_json(const nlohmann::ordered_json& value);
// Writers: every schedule member; `replace_with` only when present.
nlohmann::ordered_json schedule_rule_to_json(const ScheduleRule& rule);
nlohmann::ordered_json vocab_entry_to_json(const VocabEntry& entry);

using StringMap = std::map<std::string, std::string>;

// Members are the keys in snake_case, in declared order. The initialisers are the constant
// defaults; `audio_transcription_engine` is filled by `defaults()` from the device tier.
struct RecordingSettings {
  bool disable_audio = false;
  std::string audio_transcription_engine;
  std::string transcription_mode = "batch";
  bool meeting_live_transcription_enabled = true;
  std::string meeting_live_transcription_provider = "selected-engine";
  std::vector<std::string> audio_devices;
  bool use_system_default_audio = true;
  bool experimental_coreaudio_system_audio = false;
  bool windows_input_aec_enabled = false;
  bool macos_input_vpio_enabled = false;
  std::int32_t audio_chunk_duration = 30;
  std::string deepgram_api_key;
  bool filter_music = false;
  std::optional<std::uint64_t> batch_max_duration_secs;
  std::vector<VocabEntry> vocabulary_words;
  bool disable_vision = false;
  bool disable_timeline = false;
  std::vector<std::string> monitor_ids;
  bool use_all_monitors = true;
  std::string video_quality = "balanced";
  std::uint32_t max_snapshot_width = 1920;
  bool disable_snapshot_compaction = false;
  bool disable_meeting_detector = false;
  std::vector<std::string> ignored_meeting_apps;
  std::optional<std::uint64_t> idle_capture_interval_ms;
  std::optional<std::uint64_t> visual_check_interval_ms;
  std::optional<double> visual_change_threshold;
  std::optional<std::uint64_t> min_capture_interval_ms;
  std::string hd_recording_default = "ask";
  std::uint64_t hd_recording_interval_ms = 100;
  std::optional<bool> capture_on_keystroke;
  std::optional<bool> capture_on_clipboard;
  std::optional<bool> capture_scroll;
  bool prioritize_input_latency = false;
  std::string extraction_thread_priority = "below_normal";
  std::uint64_t pause_extraction_on_input_ms = 150;
  std::vector<std::string> ignored_windows;
  std::vector<std::string> included_windows;
  std::vector<std::string> ignored_urls;
  bool ignore_incognito_windows = true;
  bool pause_on_drm_content = false;
  bool disable_clipboard_capture = true;
  bool disable_keyboard_capture = true;
  bool record_while_locked = false;
  std::vector<std::string> languages;
  bool use_pii_removal = false;
  bool async_pii_redaction = false;
  bool async_image_pii_redaction = false;
  std::string pii_backend = "local";
  std::vector<std::string> pii_redaction_labels{"secret"};
  std::string user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> openai_compatible_endpoint;
  std::optional<std::string> openai_compatible_api_key;
  std::optional<std::string> openai_compatible_model;
  std::optional<StringMap> openai_compatible_headers;
  bool openai_compatible_raw_audio = false;
  std::uint16_t port = 3030;
  std::optional<std::string> power_mode;
  bool use_chinese_mirror = false;
  bool analytics_enabled = true;
  std::string analytics_id;
  bool enable_workflow_events = false;
  std::optional<std::string> device_tier;
  bool schedule_enabled = false;
  std::vector<ScheduleRule> schedule_rules;
  bool api_auth = true;
  std::string api_key;
  bool listen_on_lan = false;

  // The record of defaults. Measures the machine on each call (engine by device tier).
  static RecordingSettings defaults();

  // Reads "config.toml" (or any path) over the defaults. A missing file, unreadable metadata
  // or an empty file gives the defaults. Never writes the file.
  static std::expected<RecordingSettings, SettingsError> load_toml(const std::filesystem::path& path);

  friend bool operator==(const RecordingSettings&, const RecordingSettings&) = default;
};

// ---- descriptor table ----

enum class FieldKind : std::uint8_t {
  flag,
  optional_flag,
  text,
  optional_text,
  text_list,
  u16,
  u32,
  i32,
  u64,
  optional_u64,
  optional_f64,
  optional_text_map,
  vocab_list,
  schedule_list,
};

// The member, by type; the alternative's index equals the FieldKind.
using FieldMember =
    std::variant<bool RecordingSettings::*, std::optional<bool> RecordingSettings::*, std::string RecordingSettings::*,
                 std::optional<std::string> RecordingSettings::*, std::vector<std::string> RecordingSettings::*,
                 std::uint16_t RecordingSettings::*, std::uint32_t RecordingSettings::*,
                 std::int32_t RecordingSettings::*, std::uint64_t RecordingSettings::*,
                 std::optional<std::uint64_t> RecordingSettings::*, std::optional<double> RecordingSettings::*,
                 std::optional<StringMap> RecordingSettings::*, std::vector<VocabEntry> RecordingSettings::*,
                 std::vector<ScheduleRule> RecordingSettings::*>;

struct FieldDescriptor {
  std::string_view key;  // camelCase, exactly as in the files
  FieldKind kind;
  FieldMember member;
  // Integer range accepted by readers (integer kinds only; 0..0 otherwise).
  std::int64_t min = 0;
  std::uint64_t max = 0;
  // The default comes from the device tier rather than the member initialiser.
  bool tier_default = false;
  // Masked in debug forms and never quoted in faults.
  bool secret = false;

  bool optional() const noexcept;
  // Type name used in value errors ("u16", "a boolean", "a string", ...).
  std::string_view expected_text() const noexcept;
};

// The 69 fields in declared order (the order of every serialised form).
std::span<const FieldDescriptor> recording_settings_fields() noexcept;
// The field with this exact key, or nullptr.
const FieldDescriptor* find_recording_settings_field(std::string_view key) noexcept;

inline constexpr std::size_t kRecordingSettingsFieldCount = 69;

// One field in its settings-store JSON form. Reading: null is unset for optional fields and an
// error for the others; integers must be written without fraction or exponent. Writing: unset
// optional fields are null.
std::expected<void, SettingsError> read_field_json(const FieldDescriptor& field, RecordingSettings& settings,
                                                   const nlohmann::ordered_json& value);
nlohmann::ordered_json field_to_json(const FieldDescriptor& field, const RecordingSettings& settings);

// Debug form: every field in declared order, with deepgramApiKey, openaiCompatibleApiKey,
// apiKey, userId and the header values masked.
std::string debug_string(const RecordingSettings& settings);
// The mask used for secrets in debug forms: "" stays "", anything else is "***".
std::string mask_secret(std::string_view secret);

}  // namespace vistrel::settings
