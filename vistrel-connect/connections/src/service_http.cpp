#include "vistrel/connect/service_http.hpp"

#include <cstdint>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/vault/base64.hpp"

namespace vistrel::connect {
namespace {

using json = nlohmann::json;
constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// RFC 3986 pchar: unreserved, sub-delims, ":" and "@". "%" is encoded too, so a value is sent as
// typed and never read as an escape.
bool is_pchar(unsigned char c) {
  if (is_unreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

// "@" is a pchar, but in a query value it is harmless only in the query itself; "&" and "=" would
// split the pair, "+" reads as a blank.
bool is_query_char(unsigned char c) {
  if (c == '&' || c == '=' || c == '+' || c == '#') return false;
  return is_pchar(c) || c == '/' || c == '?';
}

template <class Keep>
std::string percent_encode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// The code point of a UTF-8 sequence starting at `i` and its length; invalid bytes count as one.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) return {0xfffd, 1};
  char32_t cp = b0 & (0x3f >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, len};
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

boost::asio::awaitable<std::expected<core::HttpResponse, IntegrationError>> send_request(
    HttpClientPtr client, const core::HttpRequest& request) {
  auto http = core::client_or_default(std::move(client));
  auto job = [&http, &request] { return http->send(request); };
  auto reply = co_await runtime::spawn_blocking(std::move(job));
  if (!reply) co_return std::unexpected(integration_error(IntegrationErrorKind::transport, reply.error().message));
  co_return std::move(*reply);
}

std::optional<IntegrationError> status_error(long status) {
  if (status >= 400 && status <= 499) {
    return integration_error(IntegrationErrorKind::status,
                             fmt::format("HTTP status client error ({})", core::reason_phrase(status)));
  }
  if (status >= 500 && status <= 599) {
    return integration_error(IntegrationErrorKind::status,
                             fmt::format("HTTP status server error ({})", core::reason_phrase(status)));
  }
  return std::nullopt;
}

bool is_success_status(long status) { return status >= 200 && status <= 299; }

std::string status_text(long status) { return core::reason_phrase(status); }

std::expected<json, IntegrationError> read_json_body(const core::HttpResponse& response) {
  auto parsed = try_json_body(response);
  if (!parsed) return std::unexpected(integration_error(IntegrationErrorKind::decode, "error decoding response body"));
  return std::move(*parsed);
}

std::optional<json> try_json_body(const core::HttpResponse& response) {
  if (!core::is_valid_utf8(response.body)) return std::nullopt;
  auto parsed = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string read_text_body(const core::HttpResponse& response) { return core::utf8_lossy(response.body); }

std::string bearer_value(std::string_view token) { return fmt::format("Bearer {}", token); }

std::string basic_value(std::string_view user, std::string_view password) {
  std::string joined = fmt::format("{}:{}", user, password);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size());
  return "Basic " + vault::base64_encode(bytes);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (is_unreserved(c) && c != '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += encode(name);
    out.push_back('=');
    out += encode(value);
  }
  return out;
}

std::string json_body(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool is_host_name(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, IntegrationError> host_credential(const Credentials& credentials, std::string_view key) {
  auto value = required_credential(credentials, key);
  if (!value) return value;
  if (!is_host_name(*value)) {
    return std::unexpected(
        integration_error(IntegrationErrorKind::invalid_input, fmt::format("invalid {}: not a host name", key)));
  }
  return value;
}

std::string encode_path_segment(std::string_view text) { return percent_encode(text, is_pchar); }

std::string encode_query_value(std::string_view text) { return percent_encode(text, is_query_char); }

std::expected<std::string, IntegrationError> web_url_credential(const Credentials& credentials, std::string_view key) {
  auto value = required_credential(credentials, key);
  if (!value) return value;
  auto parts = core::parse_url(*value);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return std::unexpected(integration_error(IntegrationErrorKind::invalid_input,
                                             fmt::format("invalid {}: not an http or https URL", key)));
  }
  return value;
}

std::string trim_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    auto [cp, len] = decode_at(text, start);
    if (start + len != end) {
      start = end - 1;
      cp = 0xfffd;
    }
    if (!is_white_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

const json* json_at(const json& root, std::initializer_list<std::string_view> path) {
  const json* at = &root;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const json* json_first(const json* value) {
  if (!value || !value->is_array() || value->empty()) return nullptr;
  return &(*value)[0];
}

std::string text_or(const json* value, std::string_view fallback) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::string(fallback);
}

std::size_t count_of(const json* value) { return value && value->is_array() ? value->size() : 0; }

std::uint64_t whole_number_of(const json* value) {
  if (!value) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    return n >= 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  return 0;
}

}  // namespace vistrel::connect
