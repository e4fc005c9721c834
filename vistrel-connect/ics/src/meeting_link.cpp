#include "vistrel/connect/meeting_link.hpp"

#include <array>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#ifndef VISTREL_MEETING_HOSTS
#define VISTREL_MEETING_HOSTS "meet.google.com/,zoom.us/,teams.microsoft.com/,teams.live.com/,webex.com/"
#endif

namespace vistrel::connect {

namespace {

constexpr std::string_view kHostList = VISTREL_MEETING_HOSTS;
constexpr std::size_t kHostCount = [] {
  std::size_t n = 1;
  for (char c : kHostList) n += c == ',' ? 1 : 0;
  return n;
}();

constexpr std::array<std::string_view, kHostCount> kHosts = [] {
  std::array<std::string_view, kHostCount> out{};
  std::size_t start = 0, n = 0;
  for (std::size_t i = 0; i <= kHostList.size(); ++i) {
    if (i == kHostList.size() || kHostList[i] == ',') {
      out[n++] = kHostList.substr(start, i - start);
      start = i + 1;
    }
  }
  return out;
}();

bool is_white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_wrapping(char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; }
bool is_trailing_punct(char c) { return c == ')' || c == ']' || c == ',' || c == '.' || c == ';'; }
bool is_separator(UChar32 c) { return c == '"' || c == '\'' || c == '<' || c == '>' || is_white(c); }

std::string_view trim_white(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0;
  while (begin < len) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (!is_white(c)) break;
    begin = next;
  }
  std::int32_t end = len;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (!is_white(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string lowercase(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Splits at code points for which `sep` holds; empty pieces are not passed on (they never
// yield a link).
template <class Sep, class Fn>
std::optional<std::string> first_link(std::string_view text, Sep sep, Fn&& try_piece) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0, start = 0;
  while (i < len) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (sep(c)) {
      if (at > start) {
        if (auto link = try_piece(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start))))
          return link;
      }
      start = i;
    }
  }
  if (len > start) return try_piece(text.substr(static_cast<std::size_t>(start)));
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> meeting_hosts() noexcept { return kHosts; }

std::optional<std::string> normalize_meeting_url(std::optional<std::string_view> candidate) {
  if (!candidate) return std::nullopt;
  std::string_view s = trim_white(*candidate);
  while (!s.empty() && is_wrapping(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_wrapping(s.back())) s.remove_suffix(1);
  while (!s.empty() && is_trailing_punct(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  const std::string lower = lowercase(s);
  bool hit = false;
  for (auto host : kHosts) {
    if (!host.empty() && lower.find(host) != std::string::npos) {
      hit = true;
      break;
    }
  }
  if (!hit) return std::nullopt;
  if (lower.starts_with("https://") || lower.starts_with("http://")) return std::string(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return "https://" + std::string(s);
}

std::optional<std::string> find_meeting_url(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return first_link(*text, is_separator, [](std::string_view piece) { return normalize_meeting_url(piece); });
}

std::optional<std::string> detect_meeting_link(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return first_link(*text, is_white, [](std::string_view piece) { return normalize_meeting_url(piece); });
}

}  // namespace vistrel::connect
