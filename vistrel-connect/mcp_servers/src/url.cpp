#include "url.hpp"

#include <memory>

#include <curl/curl.h>

namespace vistrel::connect::mcp_url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, UrlDeleter>;

std::expected<Handle, std::string> open(std::string_view text) {
  // As the WHATWG parser does: leading and trailing C0 controls and spaces are not part of it.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  Handle h(curl_url());
  if (!h) return std::unexpected(std::string("out of memory"));
  std::string copy(text);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  return h;
}

std::optional<std::string> part(CURLU* h, CURLUPart p) {
  char* out = nullptr;
  if (curl_url_get(h, p, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::expected<std::string, std::string> whole(CURLU* h) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK || !out) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::expected<Url, std::string> parse(std::string_view text) {
  auto h = open(text);
  if (!h) return std::unexpected(h.error());
  Url u;
  u.scheme = part(h->get(), CURLUPART_SCHEME).value_or("");
  for (auto& c : u.scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  u.host = part(h->get(), CURLUPART_HOST).value_or("");
  u.path = part(h->get(), CURLUPART_PATH).value_or("/");
  u.query = part(h->get(), CURLUPART_QUERY);
  return u;
}

std::expected<std::string, std::string> with_path(std::string_view text, std::string_view path) {
  auto h = open(text);
  if (!h) return std::unexpected(h.error());
  std::string p(path);
  curl_url_set(h->get(), CURLUPART_PATH, p.c_str(), 0);
  curl_url_set(h->get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(h->get(), CURLUPART_FRAGMENT, nullptr, 0);
  return whole(h->get());
}

std::string for_log(std::string_view text) {
  auto h = open(text);
  if (!h) return "<unparsable url>";
  curl_url_set(h->get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(h->get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(h->get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(h->get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(h->get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto s = whole(h->get());
  return s ? *s : std::string("<unparsable url>");
}

std::expected<std::string, std::string> append_query(std::string_view text, std::string_view pair) {
  auto h = open(text);
  if (!h) return std::unexpected(h.error());
  std::string p(pair);
  CURLUcode rc = curl_url_set(h->get(), CURLUPART_QUERY, p.c_str(), CURLU_APPENDQUERY);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  return whole(h->get());
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace vistrel::connect::mcp_url
