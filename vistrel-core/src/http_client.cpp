#include "vistrel/core/http_client.hpp"

#include <cctype>
#include <mutex>

#include <curl/curl.h>

namespace vistrel::core {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

HttpClientError curl_error(CURL* h, CURLcode rc) {
  HttpClientError e{curl_easy_strerror(rc)};
  e.curl_code = static_cast<int>(rc);
  long os = 0;
  if (h && curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os) == CURLE_OK) e.os_errno = static_cast<int>(os);
  return e;
}

// The options both calls share.
curl_slist* prepare(CURL* h, const HttpRequest& req) {
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  if (!req.pinned_public_key.empty()) curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, req.pinned_public_key.c_str());
  return headers;
}

// State of one streamed transfer, shared by libcurl's header and write callbacks.
struct StreamState {
  CURL* handle = nullptr;
  const HttpBodySink* sink = nullptr;
  HttpResponseHead head;
  bool head_sent = false;
  bool stopped = false;  // the sink said no

  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    if (head.reason.empty()) head.reason = std::string(standard_reason_phrase(head.status));
    if (sink->on_head && !sink->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& st = *static_cast<StreamState*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the head afresh.
    st.head = {};
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) st.head.reason = std::string(trim(line.substr(sp2 + 1)));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    st.head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto& st = *static_cast<StreamState*>(user);
  if (!st.send_head()) return 0;
  if (st.sink->on_body && !st.sink->on_body(std::string_view(data, size * n))) {
    st.stopped = true;
    return 0;
  }
  return size * n;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<HttpResponse, HttpClientError> send(const HttpRequest& req) override {
    CURL* h = curl_easy_init();
    if (!h) return std::unexpected(HttpClientError{"could not create a curl handle"});
    HttpResponse out;
    curl_slist* headers = prepare(h, req);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
    const CURLcode rc = curl_easy_perform(h);
    std::optional<HttpClientError> failed;
    if (rc == CURLE_OK) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    } else {
      failed = curl_error(h, rc);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (failed) return std::unexpected(std::move(*failed));
    return out;
  }

  std::expected<HttpResponseHead, HttpClientError> send_streamed(const HttpRequest& req,
                                                                 const HttpBodySink& sink) override {
    CURL* h = curl_easy_init();
    if (!h) return std::unexpected(HttpClientError{"could not create a curl handle"});
    StreamState st{.handle = h, .sink = &sink};
    curl_slist* headers = prepare(h, req);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    CURLcode rc = curl_easy_perform(h);
    // A reply without a body still shows its head.
    if (rc == CURLE_OK && !st.send_head()) rc = CURLE_WRITE_ERROR;
    std::optional<HttpClientError> failed;
    if (st.stopped) {
      failed = HttpClientError{"transfer stopped by the receiver", HttpClientErrorKind::aborted};
    } else if (rc != CURLE_OK) {
      failed = curl_error(h, rc);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (failed) return std::unexpected(std::move(*failed));
    return std::move(st.head);
  }
};

}  // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::expected<HttpResponseHead, HttpClientError> HttpClient::send_streamed(const HttpRequest& request,
                                                                           const HttpBodySink& sink) {
  auto r = send(request);
  if (!r) return std::unexpected(std::move(r).error());
  HttpResponseHead head{.status = r->status, .reason = std::string(standard_reason_phrase(r->status))};
  if (sink.on_head && !sink.on_head(head)) {
    return std::unexpected(HttpClientError{"transfer stopped by the receiver", HttpClientErrorKind::aborted});
  }
  if (!r->body.empty() && sink.on_body && !sink.on_body(r->body)) {
    return std::unexpected(HttpClientError{"transfer stopped by the receiver", HttpClientErrorKind::aborted});
  }
  return head;
}

std::string_view standard_reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::shared_ptr<HttpClient> curl_http_client() { return std::make_shared<CurlClient>(); }

std::shared_ptr<HttpClient> client_or_default(std::shared_ptr<HttpClient> given) {
  if (given) return given;
  static const std::shared_ptr<HttpClient> shared = curl_http_client();
  return shared;
}

std::string_view kind_name(HttpClientErrorKind kind) {
  switch (kind) {
    case HttpClientErrorKind::transport:
      return "transport";
    case HttpClientErrorKind::aborted:
      return "aborted";
  }
  return "transport";
}

}  // namespace vistrel::core
