#pragma once
// The one outgoing HTTP client (libcurl). Calls block: from async code run them on the blocking
// pool. Components take a client handle so tests can hand in a recording fake.
//
//   auto client = core::client_or_default(given);
//   auto r = client->send({.method = "GET", .url = url, .headers = {{"Accept", "application/json"}},
//                          .timeout = 3s});
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {

// One part of a multipart/form-data body. With `file_name` set it is a file part.
struct HttpFormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// Stops one transfer from any thread: the transfer ends at once with kind `cancelled`, also while
// it waits for the server. One per request; raising it before the request starts refuses it.
class HttpCancel {
 public:
  void cancel();
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // The client's: how to wake the transfer in progress (empty once it ended). Called at once
  // when the flag is already raised.
  void set_waker(std::function<void()> waker);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> waker_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Non-empty: the body is these parts as multipart/form-data (boundary generated), `body` unused.
  std::vector<HttpFormPart> form;
  // Whole request; zero: the client's default (HttpClientOptions::timeout), else no limit.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10'000};
  // Ends the transfer (transport error, "Timeout was reached") when nothing arrives for this
  // long, whole seconds; zero: no limit. A stream that keeps sending runs as long as it sends.
  std::chrono::milliseconds idle_timeout{0};
  // Null: only the client's own cancel flag stops the transfer.
  std::shared_ptr<HttpCancel> cancel;
  // HTTPS only: a PEM file of CA certificates trusted besides the system's (empty: none), and
  // a public key the server must present ("sha256//<base64>", ";"-separated; empty: no pin).
  // A pin mismatch is a transport error whose message says so.
  std::string ca_file;
  std::string pinned_public_key;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// aborted: a streamed reply's sink asked to stop. cancelled: the client's cancel flag was raised.
// refused: the request was not sent (a header with a CR, LF or NUL byte, say).
enum class HttpClientErrorKind : std::uint8_t { transport, aborted, cancelled, refused };
std::string_view kind_name(HttpClientErrorKind kind);

struct HttpClientError {
  std::string message;  // libcurl's text ("Couldn't connect to server", "Timeout was reached", ...)
  HttpClientErrorKind kind = HttpClientErrorKind::transport;
  std::string context;
  int curl_code = 0;   // CURLcode of the failure, 0 when libcurl did not report one
  int os_errno = 0;    // errno of the failing socket call (CURLINFO_OS_ERRNO), 0 when none
  std::string detail;  // libcurl's error buffer ("Failed to connect to ... : Connection refused"), may be empty

  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
  // to_string() followed by the error buffer and the OS error's text, for logs and for callers
  // that classify failures by their text.
  std::string diagnostic() const;
};

static_assert(runtime::ComponentError<HttpClientError>);

// What a streamed reply shows before its body.
struct HttpResponseHead {
  long status = 0;
  std::string reason;  // the status line's phrase; the usual one when the server sent none (HTTP/2)
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Receives a streamed reply: the head once, then the body in chunks. Returning false from either
// stops the transfer; send_streamed then fails with kind `aborted`.
struct HttpBodySink {
  std::function<bool(const HttpResponseHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status is a response; only transport failures are errors. Redirects are not followed.
  virtual std::expected<HttpResponse, HttpClientError> send(const HttpRequest& request) = 0;
  // The same request with the reply handed over as it arrives (the head before any body byte), so
  // large bodies never sit in memory. Returns the head. A transport failure after the head was
  // delivered is still an error. This default runs send() and hands its body over in one chunk.
  virtual std::expected<HttpResponseHead, HttpClientError> send_streamed(const HttpRequest& request,
                                                                         const HttpBodySink& sink);
};

// The usual reason phrase of a status ("Not Found"), empty for codes it does not know.
std::string_view standard_reason_phrase(long status);
// The status as number and phrase: "400 Bad Request", "599 <unknown status code>".
std::string reason_phrase(long status);

// Header names and values go on the wire as they are, so a CR, LF or NUL byte in one could
// smuggle in headers or a second request. The error names the header; the client refuses to send.
std::optional<HttpClientError> check_request_headers(const HttpRequest& request);

// Name resolution pinned for one host and port (CURLOPT_RESOLVE): the host resolves to exactly
// these numeric addresses (IPv6 without brackets).
struct HttpResolveOverride {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

struct HttpClientOptions {
  std::vector<HttpResolveOverride> resolve;
  // The whole-request limit of requests that set none of their own; zero: none.
  std::chrono::milliseconds timeout{0};
  // PEM text of root certificates this client trusts besides the default ones. They go into
  // this client's own certificate store for each transfer, never into a process-wide one.
  // A text that holds no certificate fails each HTTPS request.
  std::string extra_root_pem;
  // Follow redirects (at most `max_redirects`), only to http and https addresses.
  bool follow_redirects = false;
  // Never through a proxy, whatever http_proxy and the like say: for requests to this machine
  // that carry its own key.
  bool direct = false;
  long max_redirects = 10;
  // When set and raised, transfers of this client stop at the next streamed chunk or progress
  // tick with kind `cancelled` (a long-lived event stream, say).
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Called on each libcurl easy handle (a `CURL*`) after the client's own options are set:
  // the hook of the test library's routing (vistrel-core-http-testing). Not for production use.
  std::function<void(void* curl_easy_handle)> handle_hook;
};

// A libcurl client, safe to share between threads. Each transfer borrows a handle from the
// client's pool and gives it back afterwards, so keep-alive connections (and their TLS sessions)
// are reused by later requests of the same client; a request with a pinned key always gets a
// connection of its own.
std::shared_ptr<HttpClient> curl_http_client();
std::shared_ptr<HttpClient> curl_http_client(HttpClientOptions options);

// The parts of an absolute URL that has a host; nullopt for anything else. `port` is the
// given one, else the scheme's default (0 when the scheme has none).
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // IPv6 literals without brackets
  std::uint16_t port = 0;
};
std::optional<UrlParts> parse_url(std::string_view url);

// "localhost" (any case), an IPv4 address in 127.0.0.0/8 or ::1 (brackets allowed, also as
// ::ffff:127.x.y.z): a host whose traffic never leaves this machine.
bool is_loopback_host(std::string_view host);

// Percent-encodes every byte but ASCII letters, digits and "-._~" (curl_easy_escape).
std::string url_escape(std::string_view text);
// `given` when set, else the process's shared libcurl client.
std::shared_ptr<HttpClient> client_or_default(std::shared_ptr<HttpClient> given);

}  // namespace vistrel::core
