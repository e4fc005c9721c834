#include "vistrel/connect/mcp/headers.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vistrel/core/utf8.hpp"

#include "common.hpp"

namespace vistrel::connect {

namespace {

// The length of a white-space character starting at `i` (0 when none): ASCII space and
// controls, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
  if (i + 2 >= s.size()) return 0;
  unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;
  if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;
  return 0;
}

// The start of a white-space character ending at `end` (npos when none).
std::size_t space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return end - len;
  return std::string_view::npos;
}

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_framing_byte(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t at = space_before(text, end);
    if (at == std::string_view::npos || at < begin) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

McpHeaderList trim_header_names(McpHeaderList headers) {
  McpHeaderList out;
  out.reserve(headers.size());
  for (auto& h : headers) {
    std::string name(trim_unicode_space(h.name));
    if (name.empty()) continue;
    out.push_back({std::move(name), std::move(h.value)});
  }
  return out;
}

std::optional<std::string> validate_outgoing_headers(const McpHeaderList& headers) {
  for (const auto& h : headers) {
    if (has_framing_byte(h.name)) return std::string("header name contains a CR/LF/NUL byte — refusing to send");
    if (has_framing_byte(h.value))
      return fmt::format("header `{}` value contains a CR/LF/NUL byte — refusing to send", h.name);
    for (unsigned char c : h.name)
      if (!is_tchar(c)) return fmt::format("header name `{}` contains an invalid character", h.name);
  }
  return std::nullopt;
}

std::optional<McpHeader> merge_header_update(std::map<std::string, std::string>& stored, McpHeader header) {
  if (!header.value.empty()) return header;
  auto it = stored.find(header.name);
  if (it == stored.end()) return std::nullopt;
  header.value = std::move(it->second);
  stored.erase(it);
  return header;
}

void set_bearer_header(McpHeaderList& headers, std::string_view access_token) {
  std::erase_if(headers, [](const McpHeader& h) { return detail::iequals_ascii(h.name, "authorization"); });
  headers.push_back({"Authorization", fmt::format("Bearer {}", access_token)});
}

std::string truncate_for_message(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Continuation bytes belong to the character before the limit.
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) ++end;
  std::string out(text.substr(0, end));
  out += "\xe2\x80\xa6";
  return out;
}

namespace detail {
std::string basic_auth(std::string_view user, std::string_view password) {
  std::string plain = fmt::format("{}:{}", user, password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return "Basic " + out;
}
}  // namespace detail

}  // namespace vistrel::connect
