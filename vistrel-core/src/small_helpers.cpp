#include "vistrel/core/small_helpers.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vistrel/core/utf8.hpp"

namespace vistrel::core {

std::vector<std::int64_t> speaker_ids_above_match_ratio(std::span<const SpeakerMatchRow> rows, double min_ratio) {
  std::vector<std::int64_t> out;
  for (const auto& row : rows) {
    if (row.total_count < 1) continue;
    const double ratio = static_cast<double>(row.matching_count) / static_cast<double>(row.total_count);
    if (ratio > min_ratio) out.push_back(row.speaker_id);
  }
  return out;
}

std::vector<std::string> header_names(std::span<const std::pair<std::string, std::string>> headers) {
  std::vector<std::string> out;
  out.reserve(headers.size());
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

std::expected<std::string, std::string> require_master_key_nonce(std::optional<std::string> nonce) {
  if (nonce) return std::move(*nonce);
  return std::unexpected(std::string("missing master_key_nonce"));
}

std::string kdf_algorithm_or_default(std::optional<std::string> algorithm) {
  return algorithm ? std::move(*algorithm) : std::string("argon2id");
}

bool str_is_alphabetic(std::optional<std::string_view> text) {
  if (!text) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text->data());
  const auto n = static_cast<int32_t>(text->size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
    if (c < 0x80) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    } else if (c < 0xAA || !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
      return false;
    }
  }
  return true;
}

std::string error_text_or_unknown(std::optional<std::string> text) {
  return text ? std::move(*text) : std::string("unknown");
}

std::optional<std::string> os_name_to_string_lossy(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  return utf8_lossy(*name);
}

std::string pipe_name_or_unnamed(std::optional<std::string> name) {
  return name ? std::move(*name) : std::string("unnamed-pipe");
}

std::optional<bool> is_websocket_upgrade(std::optional<std::string_view> upgrade) {
  if (!upgrade) return std::nullopt;
  constexpr std::string_view kWord = "websocket";
  if (upgrade->size() != kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = (*upgrade)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

std::string form_encode(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace vistrel::core
