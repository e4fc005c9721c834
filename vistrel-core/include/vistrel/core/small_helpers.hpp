#pragma once
// Small conversion and default-value helpers that several subsystems call on plain values.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vistrel::core {

struct SpeakerMatchRow {
  std::int64_t speaker_id = 0;
  std::int64_t matching_count = 0;
  std::int64_t total_count = 0;
};

// Ids of the rows with total >= 1 and matching / total strictly above `min_ratio`, in order.
std::vector<std::int64_t> speaker_ids_above_match_ratio(std::span<const SpeakerMatchRow> rows, double min_ratio);

// The names of (name, value) header pairs, in order; values are never read.
std::vector<std::string> header_names(std::span<const std::pair<std::string, std::string>> headers);

// The nonce, or the message "missing master_key_nonce" for the sync layer to wrap.
std::expected<std::string, std::string> require_master_key_nonce(std::optional<std::string> nonce);

// The algorithm, or "argon2id".
std::string kdf_algorithm_or_default(std::optional<std::string> algorithm);

// Absent: false; empty: true; else every character is an ASCII letter or, from U+00AA up, has
// the Unicode Alphabetic property. Invalid UTF-8 counts as not alphabetic.
bool str_is_alphabetic(std::optional<std::string_view> text);

// The text, or "unknown".
std::string error_text_or_unknown(std::optional<std::string> text);

// Platform name bytes as owned text, invalid UTF-8 replaced by U+FFFD; absent stays absent.
std::optional<std::string> os_name_to_string_lossy(std::optional<std::string_view> name);

// The name, or "unnamed-pipe".
std::string pipe_name_or_unnamed(std::optional<std::string> name);

// The serialised JSON text, or "[]" when serialising failed.
template <class E>
std::string json_list_or_empty(std::expected<std::string, E> serialised) {
  if (serialised) return std::move(*serialised);
  return "[]";
}

// Absent: absent; else whether the Upgrade value is exactly "websocket", ASCII case ignored.
std::optional<bool> is_websocket_upgrade(std::optional<std::string_view> upgrade);

// One application/x-www-form-urlencoded component: ASCII letters, digits and "*-._" kept, space
// as "+", every other byte as %XX (upper-case hex).
std::string form_encode(std::string_view text);

}  // namespace vistrel::core
