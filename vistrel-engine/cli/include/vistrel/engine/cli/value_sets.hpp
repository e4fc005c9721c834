#pragma once
// The closed vocabularies of the command line, the schedule-rule text, the numeric readers and
// the computed default texts of `record`.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/language.hpp"
#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/settings/device_tier.hpp"
#include "vistrel/settings/recording_settings.hpp"
#include "vistrel/settings/value_sets.hpp"

namespace vistrel::engine::cli {

using core::Language;
using core::language_code;
using settings::ScheduleRule;

using settings::CliAudioTranscriptionEngine;
using settings::RetentionMode;
using settings::to_core_engine;
using settings::TranscriptionMode;

enum class OutputFormat : std::uint8_t { Text, Json };

// One member as help and error texts show it.
struct PossibleValue {
  std::string_view name;
  std::span<const std::string_view> aliases;  // accepted, never listed
  std::optional<std::string_view> help;
  bool hidden = false;
};

// Specialised for every value set: its members in declared order and their records.
template <class E>
struct ValueSetTraits;

#define VISTREL_CLI_VALUE_SET(E)                            \
  template <>                                               \
  struct ValueSetTraits<E> {                                \
    static std::span<const E> members() noexcept;           \
    static PossibleValue possible_value(E member) noexcept; \
  }
VISTREL_CLI_VALUE_SET(CliAudioTranscriptionEngine);
VISTREL_CLI_VALUE_SET(TranscriptionMode);
VISTREL_CLI_VALUE_SET(RetentionMode);
VISTREL_CLI_VALUE_SET(OutputFormat);
VISTREL_CLI_VALUE_SET(Language);
#undef VISTREL_CLI_VALUE_SET

template <class E>
std::span<const E> value_set_members() noexcept {
  return ValueSetTraits<E>::members();
}

template <class E>
PossibleValue possible_value(E member) noexcept {
  return ValueSetTraits<E>::possible_value(member);
}

// The main name: how the member is printed and how defaults are written.
template <class E>
std::string_view value_name(E member) noexcept {
  return ValueSetTraits<E>::possible_value(member).name;
}

// Exact, case-sensitive: each member's main name, then its aliases, in declared order.
template <class E>
std::optional<E> value_from_text(std::string_view text) noexcept {
  for (E m : ValueSetTraits<E>::members()) {
    const PossibleValue pv = ValueSetTraits<E>::possible_value(m);
    if (pv.name == text) return m;
    for (std::string_view alias : pv.aliases)
      if (alias == text) return m;
  }
  return std::nullopt;
}

// Main names of the members that are not hidden, in declared order (never an alias).
template <class E>
std::vector<std::string_view> visible_names() {
  std::vector<std::string_view> out;
  for (E m : ValueSetTraits<E>::members()) {
    const PossibleValue pv = ValueSetTraits<E>::possible_value(m);
    if (!pv.hidden) out.push_back(pv.name);
  }
  return out;
}

// ---- Schedule rules ----

// "HH:MM" (two digits each) from "H:M" with the hour at most 23 and the minute at most 59;
// the error is the message shown for `--schedule-rule`.
std::expected<std::string, std::string> parse_clock_time(std::string_view text);

// "day,start,end,mode", fields trimmed of Unicode white space; the first failing check gives
// the message.
std::expected<ScheduleRule, std::string> parse_schedule_rule(std::string_view text);

// ---- Numbers ----
// Decimal only: never 0x/0b prefixes, and a leading zero is not octal ("010" is 10).

enum class NumberErrorKind : std::uint8_t {
  invalid,       // not a number of the accepted form
  out_of_range,  // a number, but outside the type's range
};

std::string_view kind_name(NumberErrorKind kind) noexcept;

struct NumberError {
  NumberErrorKind kind = NumberErrorKind::invalid;
  std::string context;  // what was being done, when a caller adds it
  std::string message;  // the reason, e.g. "invalid digit found in string", "65536 is not in 0..=65535"
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<NumberError>);

// One optional sign, digits, read as signed 64-bit, then range-checked (negatives are out of range).
std::expected<std::uint16_t, NumberError> read_u16(std::string_view text);
std::expected<std::uint32_t, NumberError> read_u32(std::string_view text);
// One optional "+", digits, at most 18446744073709551615.
std::expected<std::uint64_t, NumberError> read_u64(std::string_view text);
// The search lengths: the same form as read_u64; every failure is `invalid` with the reason.
std::expected<std::uint64_t, NumberError> read_usize(std::string_view text);
// One optional sign, digits, within the signed 64-bit range.
std::expected<std::int64_t, NumberError> read_i64(std::string_view text);
// Ordinary decimal floating-point text (optional sign, fraction, exponent); no range.
std::expected<double, NumberError> read_f64(std::string_view text);
// Exactly "true" or "false".
std::expected<bool, NumberError> read_bool(std::string_view text);

// ---- Default texts of `record` ----

// Tier 2 (the weakest machines): "whisper-tiny"; tiers 0 and 1: "parakeet".
std::string_view engine_default_for_tier(settings::DeviceTier tier) noexcept;

struct RecordDefaultTexts {
  std::string audio_chunk_duration = "30";
  std::string port = "3030";
  std::string flag_true = "true";
  std::string flag_false = "false";
  std::string sync_interval_secs = "300";
  std::string retention_days = "14";
  std::string pause_extraction_on_input_ms = "150";
  std::string retention_mode;      // "media"
  std::string transcription_mode;  // "batch"
  std::string output_format;       // "text"
  std::string audio_transcription_engine;
};

// The texts for a given tier (no caching; tests and callers that know the tier).
RecordDefaultTexts record_default_texts_for_tier(settings::DeviceTier tier);
// Computed once per process (thread-safe) from `settings::detect_device_tier()`, then kept.
const RecordDefaultTexts& record_default_texts();

}  // namespace vistrel::engine::cli
