#include "vistrel/core/http_client.hpp"

#include <cctype>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

HttpClientError curl_error(CURL* h, CURLcode rc, const char* error_buffer) {
  HttpClientError e{curl_easy_strerror(rc)};
  e.curl_code = static_cast<int>(rc);
  if (error_buffer) e.detail = error_buffer;
  long os = 0;
  if (h && curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os) == CURLE_OK) e.os_errno = static_cast<int>(os);
  return e;
}

// An easy handle and the multi handle it runs in. The multi handle keeps the connection and DNS
// caches, so a slot given back to its pool keeps its connections open for the next transfer, and
// it can be woken from another thread (curl_multi_wakeup) when a transfer is cancelled.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return easy && multi; }
};

// The client's idle slots, most recently used first.
class SlotPool {
 public:
  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void give_back(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(s));
  }

 private:
  // Enough for the few requests a client has in flight at once; more are closed when they end.
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

// What one transfer owns besides its borrowed slot; freed after the transfer, and the slot goes
// back to the pool with its options reset (connections and caches stay).
struct Transfer {
  SlotPool* pool = nullptr;
  std::unique_ptr<Slot> slot;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_mime* mime = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  explicit Transfer(SlotPool& p) : pool(&p), slot(p.take()) {
    if (slot->ok()) {
      handle = slot->easy;
      curl_easy_reset(handle);
    }
  }
  ~Transfer() {
    if (handle) curl_easy_reset(handle);  // no pointer into this transfer survives it
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    if (slot->ok()) pool->give_back(std::move(slot));
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

std::string resolve_entry(const HttpResolveOverride& o) {
  std::string out = o.host + ":" + std::to_string(o.port) + ":";
  for (std::size_t i = 0; i < o.addresses.size(); ++i) {
    if (i) out += ',';
    const bool v6 = o.addresses[i].find(':') != std::string::npos;
    out += v6 ? "[" + o.addresses[i] + "]" : o.addresses[i];
  }
  return out;
}

// A form part libcurl refused (a bad MIME type, say) fails the request before it is sent.
std::optional<HttpClientError> attach_form(Transfer& t, const HttpRequest& req) {
  t.mime = curl_mime_init(t.handle);
  if (!t.mime) return HttpClientError{"could not create a multipart body"};
  for (const auto& p : req.form) {
    curl_mimepart* part = curl_mime_addpart(t.mime);
    CURLcode rc = part ? curl_mime_name(part, p.name.c_str()) : CURLE_OUT_OF_MEMORY;
    if (rc == CURLE_OK) rc = curl_mime_data(part, p.data.data(), p.data.size());
    if (rc == CURLE_OK && p.file_name) rc = curl_mime_filename(part, p.file_name->c_str());
    if (rc == CURLE_OK && p.content_type) rc = curl_mime_type(part, p.content_type->c_str());
    if (rc != CURLE_OK) {
      HttpClientError e{curl_easy_strerror(rc)};
      e.curl_code = static_cast<int>(rc);
      e.context = "multipart part " + p.name;
      return e;
    }
  }
  curl_easy_setopt(t.handle, CURLOPT_MIMEPOST, t.mime);
  return std::nullopt;
}

// Adds the client's extra roots to the store of this transfer's own SSL_CTX.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  const auto& pem = *static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio || !store) {
    BIO_free(bio);
    return CURLE_SSL_CERTPROBLEM;
  }
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;  // a root already held also gives 1
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as a PEM error
  BIO_free(bio);
  return added ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

bool cancelled(const HttpClientOptions& opts) { return opts.cancel && opts.cancel->load(std::memory_order_relaxed); }

HttpClientError cancelled_error() { return HttpClientError{"transfer cancelled", HttpClientErrorKind::cancelled}; }

// The options both calls share.
std::optional<HttpClientError> prepare(Transfer& t, const HttpRequest& req, const HttpClientOptions& opts) {
  CURL* h = t.handle;
  if (auto err = check_request_headers(req)) return err;
  for (const auto& [k, v] : req.headers) t.headers = curl_slist_append(t.headers, (k + ": " + v).c_str());
  for (const auto& o : opts.resolve) t.resolve = curl_slist_append(t.resolve, resolve_entry(o).c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req.form.empty()) {
    if (auto err = attach_form(t, req)) return err;
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers);
  if (t.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, t.resolve);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // One size for every transfer of a pooled handle: a large body comes in fewer, larger chunks
  // (a slow stream's chunks still come as they arrive).
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (opts.direct) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (opts.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts.max_redirects);
  }
  if (!opts.extra_root_pem.empty()) {
    // A TLS backend without the hook must not quietly drop the root the caller relies on.
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots) != CURLE_OK) {
      return HttpClientError{"this libcurl cannot add trusted roots to one client", HttpClientErrorKind::refused};
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&opts.extra_root_pem));
  }
  if (opts.cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(opts.cancel.get()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  const auto timeout = req.timeout.count() ? req.timeout : opts.timeout;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  if (!req.pinned_public_key.empty()) {
    curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, req.pinned_public_key.c_str());
    // The pin is checked when a connection is made: never ride on one made without it.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (req.idle_timeout.count() > 0) {
    const auto secs = std::chrono::ceil<std::chrono::seconds>(req.idle_timeout).count();
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(secs));
  }
  if (opts.handle_hook) opts.handle_hook(h);
  return std::nullopt;
}

// State of one streamed transfer, shared by libcurl's header and write callbacks.
struct StreamState {
  CURL* handle = nullptr;
  const HttpBodySink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  HttpResponseHead head;
  bool head_sent = false;
  bool stopped = false;    // the sink said no
  bool cancelled = false;  // the client's cancel flag was raised between chunks
  bool follows_redirects = false;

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
  } else if (trim(line).empty()) {
    // The end of a head: a final one goes to the sink now, not with the first body byte, so an
    // answer whose body is slow to start (an event stream) shows its head at once. Interim heads
    // (100 Continue) and redirects about to be followed wait for the head that follows them.
    long status = 0;
    curl_easy_getinfo(st.handle, CURLINFO_RESPONSE_CODE, &status);
    const bool followed = st.follows_redirects && status >= 300 && status < 400 && st.head.header("location");
    if (status >= 200 && !followed && !st.send_head()) return 0;
  }
  return size * n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto& st = *static_cast<StreamState*>(user);
  if (st.cancel && st.cancel->load(std::memory_order_relaxed)) {
    st.cancelled = true;
    return 0;
  }
  if (!st.send_head()) return 0;
  if (st.sink->on_body && !st.sink->on_body(std::string_view(data, size * n))) {
    st.stopped = true;
    return 0;
  }
  return size * n;
}

// Runs the transfer in its slot's multi handle until it ends, the request's cancel is raised
// (woken at once) or the client's cancel flag is seen.
struct RunResult {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
};

RunResult run_transfer(Transfer& t, const HttpRequest& req, const HttpClientOptions& opts) {
  CURLM* multi = t.slot->multi;
  if (curl_multi_add_handle(multi, t.handle) != CURLM_OK) return {CURLE_FAILED_INIT};
  if (req.cancel) req.cancel->set_waker([multi] { curl_multi_wakeup(multi); });
  RunResult out;
  const int wait_ms = opts.cancel ? 100 : 1000;  // the client's flag is polled, not woken
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.handle) {
        out.code = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if ((req.cancel && req.cancel->is_cancelled()) || cancelled(opts)) {
      out.code = CURLE_ABORTED_BY_CALLBACK;
      out.cancelled = true;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      break;
    }
  }
  if (req.cancel) req.cancel->set_waker({});
  // A transfer removed before its end closes its connection; a finished one keeps it cached.
  curl_multi_remove_handle(multi, t.handle);
  if (req.cancel && req.cancel->is_cancelled() && out.code != CURLE_OK) out.cancelled = true;
  return out;
}

bool request_cancelled(const HttpRequest& req) { return req.cancel && req.cancel->is_cancelled(); }

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<HttpResponse, HttpClientError> send(const HttpRequest& req) override {
    Transfer t(pool_);
    if (!t.handle) return std::unexpected(HttpClientError{"could not create a curl handle"});
    if (auto err = prepare(t, req, options_)) return std::unexpected(std::move(*err));
    if (cancelled(options_) || request_cancelled(req)) return std::unexpected(cancelled_error());
    HttpResponse out;
    curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &out.body);
    const auto run = run_transfer(t, req, options_);
    if (run.code != CURLE_OK && (run.cancelled || cancelled(options_))) return std::unexpected(cancelled_error());
    if (run.code != CURLE_OK) return std::unexpected(curl_error(t.handle, run.code, t.error_buffer));
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
  }

  std::expected<HttpResponseHead, HttpClientError> send_streamed(const HttpRequest& req,
                                                                 const HttpBodySink& sink) override {
    Transfer t(pool_);
    if (!t.handle) return std::unexpected(HttpClientError{"could not create a curl handle"});
    if (auto err = prepare(t, req, options_)) return std::unexpected(std::move(*err));
    if (cancelled(options_) || request_cancelled(req)) return std::unexpected(cancelled_error());
    StreamState st{.handle = t.handle,
                   .sink = &sink,
                   .cancel = options_.cancel.get(),
                   .follows_redirects = options_.follow_redirects};
    curl_easy_setopt(t.handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(t.handle, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &st);
    const auto run = run_transfer(t, req, options_);
    CURLcode rc = run.code;
    // A reply without a body still shows its head.
    if (rc == CURLE_OK && !st.send_head()) rc = CURLE_WRITE_ERROR;
    if (st.stopped) {
      return std::unexpected(HttpClientError{"transfer stopped by the receiver", HttpClientErrorKind::aborted});
    }
    if (rc != CURLE_OK && (run.cancelled || st.cancelled || cancelled(options_))) {
      return std::unexpected(cancelled_error());
    }
    if (rc != CURLE_OK) return std::unexpected(curl_error(t.handle, rc, t.error_buffer));
    return std::move(st.head);
  }

 private:
  HttpClientOptions options_;
  SlotPool pool_;
};

struct CurlUrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

void HttpCancel::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  if (waker_) waker_();
}

void HttpCancel::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
  if (waker_ && is_cancelled()) waker_();
}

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
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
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
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string reason_phrase(long status) {
  const auto phrase = standard_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::optional<HttpClientError> check_request_headers(const HttpRequest& request) {
  auto bad = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  for (const auto& [name, value] : request.headers) {
    if (bad(name) || bad(value)) {
      // A bad name is shown escaped so the error text itself holds no line break.
      std::string shown;
      for (char c : name) {
        if (c == '\r')
          shown += "\\r";
        else if (c == '\n')
          shown += "\\n";
        else if (c == '\0')
          shown += "\\0";
        else
          shown += c;
      }
      return HttpClientError{fmt::format("header `{}` value contains a CR/LF/NUL byte — refusing to send", shown),
                             HttpClientErrorKind::refused};
    }
  }
  return std::nullopt;
}

std::shared_ptr<HttpClient> curl_http_client() { return std::make_shared<CurlClient>(HttpClientOptions{}); }

std::shared_ptr<HttpClient> curl_http_client(HttpClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

std::string HttpClientError::diagnostic() const {
  std::string out = to_string();
  if (!detail.empty() && detail != message) out += " (" + detail + ")";
  if (os_errno != 0) out += ": os error " + std::to_string(os_errno) + ": " + std::strerror(os_errno);
  return out;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || url.find('\0') != std::string_view::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  if (!host || host->empty() || !scheme) return std::nullopt;
  UrlParts out;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.scheme = std::move(*scheme);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  out.host = std::move(*host);
  if (auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    const long p = std::strtol(port->c_str(), nullptr, 10);
    if (p > 0 && p <= 65535) out.port = static_cast<std::uint16_t>(p);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (iequals(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string url_escape(std::string_view text) {
  char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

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
    case HttpClientErrorKind::cancelled:
      return "cancelled";
    case HttpClientErrorKind::refused:
      return "refused";
  }
  return "transport";
}

}  // namespace vistrel::core
