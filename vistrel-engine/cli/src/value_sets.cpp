#include "vistrel/engine/cli/value_sets.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::cli {
namespace {

template <class E, std::size_t N>
std::span<const E> all_of() noexcept {
  static constexpr auto kMembers = [] {
    std::array<E, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<E>(i);
    return a;
  }();
  return kMembers;
}

constexpr std::array<std::string_view, 11> kEngineNames{
    "deepgram",
    "whisper-tiny",
    "whisper-tiny-quantized",
    "whisper-large",
    "whisper-large-quantized",
    "whisper-large-v3-turbo",
    "whisper-large-v3-turbo-quantized",
    "openai-compatible",
    "qwen3-asr",
    "parakeet",
    "disabled",
};

constexpr std::array<std::string_view, 1> kSmartAlias{"smart"};

}  // namespace

std::span<const CliAudioTranscriptionEngine> ValueSetTraits<CliAudioTranscriptionEngine>::members() noexcept {
  return all_of<CliAudioTranscriptionEngine, 11>();
}
PossibleValue ValueSetTraits<CliAudioTranscriptionEngine>::possible_value(CliAudioTranscriptionEngine m) noexcept {
  PossibleValue pv{kEngineNames[static_cast<std::size_t>(m)], {}, std::nullopt, false};
  if (m == CliAudioTranscriptionEngine::Disabled)
    pv.help = "Disable transcription (audio capture only, no speech-to-text)";
  return pv;
}

std::span<const TranscriptionMode> ValueSetTraits<TranscriptionMode>::members() noexcept {
  return all_of<TranscriptionMode, 2>();
}
PossibleValue ValueSetTraits<TranscriptionMode>::possible_value(TranscriptionMode m) noexcept {
  if (m == TranscriptionMode::Realtime) return {"realtime", {}, "Transcribe immediately as audio is captured", false};
  return {"batch", kSmartAlias, "Accumulate longer audio batches for better transcription quality (default)", false};
}

std::span<const RetentionMode> ValueSetTraits<RetentionMode>::members() noexcept { return all_of<RetentionMode, 2>(); }
PossibleValue ValueSetTraits<RetentionMode>::possible_value(RetentionMode m) noexcept {
  return {m == RetentionMode::Media ? "media" : "all", {}, std::nullopt, false};
}

std::span<const OutputFormat> ValueSetTraits<OutputFormat>::members() noexcept { return all_of<OutputFormat, 2>(); }
PossibleValue ValueSetTraits<OutputFormat>::possible_value(OutputFormat m) noexcept {
  return {m == OutputFormat::Text ? "text" : "json", {}, std::nullopt, false};
}

std::span<const Language> ValueSetTraits<Language>::members() noexcept { return core::all_languages(); }
PossibleValue ValueSetTraits<Language>::possible_value(Language m) noexcept {
  return {core::language_name(m), {}, std::nullopt, false};
}

// ---- Numbers ----
namespace {

struct Digits {
  bool negative = false;
  std::string_view digits;
};

// One optional sign ("+" only unless `allow_minus`), then at least one ASCII digit.
std::optional<Digits> split_sign(std::string_view text, bool allow_minus) {
  Digits d;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    d.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  d.digits = text;
  return d;
}

NumberError invalid_number(std::string_view text) {
  return {NumberErrorKind::invalid,
          {},
          text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string"};
}

template <class T>
std::expected<T, NumberError> narrow_from_i64(std::string_view text) {
  auto d = split_sign(text, /*allow_minus=*/true);
  if (!d) return std::unexpected(invalid_number(text));
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(d->digits.data(), d->digits.data() + d->digits.size(), magnitude, 10);
  (void)p;
  const std::uint64_t i64_limit = d->negative ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(INT64_MAX);
  if (ec == std::errc::result_out_of_range || magnitude > i64_limit)
    return std::unexpected(NumberError{NumberErrorKind::invalid, {}, "number too large to fit in target type"});
  constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
  if ((d->negative && magnitude > 0) || magnitude > kMax) {
    return std::unexpected(
        NumberError{NumberErrorKind::out_of_range, {}, fmt::format("{} is not in 0..={}", text, kMax)});
  }
  return static_cast<T>(magnitude);
}

}  // namespace

std::expected<std::uint16_t, NumberError> read_u16(std::string_view text) {
  return narrow_from_i64<std::uint16_t>(text);
}
std::expected<std::uint32_t, NumberError> read_u32(std::string_view text) {
  return narrow_from_i64<std::uint32_t>(text);
}

std::expected<std::uint64_t, NumberError> read_u64(std::string_view text) {
  auto d = split_sign(text, /*allow_minus=*/false);
  if (!d) return std::unexpected(invalid_number(text));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(d->digits.data(), d->digits.data() + d->digits.size(), v, 10);
  (void)p;
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(
        NumberError{NumberErrorKind::out_of_range,
                    {},
                    fmt::format("{} is not in 0..={}", text, std::numeric_limits<std::uint64_t>::max())});
  return v;
}

std::expected<std::uint64_t, NumberError> read_usize(std::string_view text) {
  auto d = split_sign(text, /*allow_minus=*/false);
  if (!d) return std::unexpected(invalid_number(text));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(d->digits.data(), d->digits.data() + d->digits.size(), v, 10);
  (void)p;
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(NumberError{NumberErrorKind::invalid, {}, "number too large to fit in target type"});
  return v;
}

std::expected<std::int64_t, NumberError> read_i64(std::string_view text) {
  auto d = split_sign(text, /*allow_minus=*/true);
  if (!d) return std::unexpected(invalid_number(text));
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(d->digits.data(), d->digits.data() + d->digits.size(), magnitude, 10);
  (void)p;
  const std::uint64_t limit = d->negative ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(INT64_MAX);
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return std::unexpected(
        NumberError{NumberErrorKind::out_of_range,
                    {},
                    fmt::format("{} is not in {}..={}", text, std::numeric_limits<std::int64_t>::min(), INT64_MAX)});
  }
  if (d->negative) return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::expected<double, NumberError> read_f64(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  // from_chars would take a second sign after "+"; refuse it here.
  if (body.empty() || (text.size() != body.size() && body.front() == '-'))
    return std::unexpected(NumberError{NumberErrorKind::invalid, {}, "invalid float literal"});
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as ordinary float parsing does.
    bool neg = body.front() == '-';
    bool underflow = false;
    auto e = body.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') underflow = true;
    if (p != body.data() + body.size())
      return std::unexpected(NumberError{NumberErrorKind::invalid, {}, "invalid float literal"});
    if (underflow) return neg ? -0.0 : 0.0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc{} || p != body.data() + body.size())
    return std::unexpected(NumberError{NumberErrorKind::invalid, {}, "invalid float literal"});
  return v;
}

std::expected<bool, NumberError> read_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(NumberError{NumberErrorKind::invalid, {}, "possible values: true, false"});
}

// ---- Schedule rules ----
namespace {

// An unsigned 8-bit decimal: one optional "+", then digits only.
std::optional<std::uint8_t> read_u8(std::string_view text) {
  auto d = split_sign(text, /*allow_minus=*/false);
  if (!d) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(d->digits.data(), d->digits.data() + d->digits.size(), v, 10);
  (void)p;
  if (ec != std::errc{} || v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

std::expected<std::string, std::string> parse_clock_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(fmt::format("time must be HH:MM, got '{}'", text));
  auto hour = read_u8(text.substr(0, colon));
  if (!hour) return std::unexpected(fmt::format("invalid hour in '{}'", text));
  auto minute = read_u8(text.substr(colon + 1));
  if (!minute) return std::unexpected(fmt::format("invalid minute in '{}'", text));
  if (*hour > 23 || *minute > 59) return std::unexpected(fmt::format("time out of range, got '{}'", text));
  return fmt::format("{:02}:{:02}", *hour, *minute);
}

std::expected<ScheduleRule, std::string> parse_schedule_rule(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 was detected"));
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    fields.push_back(core::trim_unicode_whitespace(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 4) {
    return std::unexpected(
        fmt::format("expected `day,start,end,mode` (4 comma-separated fields), got {} in '{}'", fields.size(), text));
  }
  auto day = read_u8(fields[0]);
  if (!day || *day > 6) return std::unexpected(fmt::format("day must be 0-6 (0=Monday), got '{}'", fields[0]));
  VISTREL_TRY(auto start_time, parse_clock_time(fields[1]));
  VISTREL_TRY(auto end_time, parse_clock_time(fields[2]));
  const std::string_view mode = fields[3];
  if (mode != "all" && mode != "audio_only" && mode != "screen_only")
    return std::unexpected(fmt::format("mode must be all|audio_only|screen_only, got '{}'", mode));
  ScheduleRule rule;
  rule.day_of_week = *day;
  rule.start_time = std::move(start_time);
  rule.end_time = std::move(end_time);
  rule.record_mode = std::string(mode);
  return rule;
}

// ---- Default texts ----

std::string_view engine_default_for_tier(settings::DeviceTier tier) noexcept {
  return value_name(tier == settings::DeviceTier::Low ? CliAudioTranscriptionEngine::WhisperTiny
                                                      : CliAudioTranscriptionEngine::Parakeet);
}

RecordDefaultTexts record_default_texts_for_tier(settings::DeviceTier tier) {
  RecordDefaultTexts t;
  t.retention_mode = std::string(value_name(RetentionMode::Media));
  t.transcription_mode = std::string(value_name(TranscriptionMode::Batch));
  t.output_format = std::string(value_name(OutputFormat::Text));
  t.audio_transcription_engine = std::string(engine_default_for_tier(tier));
  return t;
}

const RecordDefaultTexts& record_default_texts() {
  static std::once_flag once;
  static RecordDefaultTexts texts;
  std::call_once(once, [] { texts = record_default_texts_for_tier(settings::detect_device_tier()); });
  return texts;
}

std::string_view kind_name(NumberErrorKind kind) noexcept {
  switch (kind) {
    case NumberErrorKind::invalid:
      return "invalid";
    case NumberErrorKind::out_of_range:
      return "out_of_range";
  }
  return "unknown";
}

}  // namespace vistrel::engine::cli
