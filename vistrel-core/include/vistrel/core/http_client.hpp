#pragma once
// The one outgoing HTTP client (libcurl). Calls block: from async code run them on the blocking
// pool. Components take a client handle so tests can hand in a recording fake.
//
//   auto client = core::client_or_default(given);
//   auto r = client->send({.method = "GET", .url = url, .headers = {{"Accept", "application/json"}},
//                          .timeout = 3s});
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole request; zero: no limit of its own.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10'000};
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

// aborted: a streamed reply's sink asked to stop.
enum class HttpClientErrorKind : std::uint8_t { transport, aborted };
std::string_view kind_name(HttpClientErrorKind kind);

struct HttpClientError {
  std::string message;  // libcurl's text ("Couldn't connect to server", "Timeout was reached", ...)
  HttpClientErrorKind kind = HttpClientErrorKind::transport;
  std::string context;
  int curl_code = 0;  // CURLcode of the failure, 0 when libcurl did not report one
  int os_errno = 0;   // errno of the failing socket call (CURLINFO_OS_ERRNO), 0 when none

  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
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

// A libcurl client (one easy handle per request; safe to share between threads).
std::shared_ptr<HttpClient> curl_http_client();
// `given` when set, else the process's shared libcurl client.
std::shared_ptr<HttpClient> client_or_default(std::shared_ptr<HttpClient> given);

}  // namespace vistrel::core
