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
#include <memory>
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

enum class HttpClientErrorKind : std::uint8_t { transport };
std::string_view kind_name(HttpClientErrorKind kind);

struct HttpClientError {
  std::string message;  // libcurl's text ("Couldn't connect to server", "Timeout was reached", ...)
  HttpClientErrorKind kind = HttpClientErrorKind::transport;
  std::string context;

  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};

static_assert(runtime::ComponentError<HttpClientError>);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status is a response; only transport failures are errors. Redirects are not followed.
  virtual std::expected<HttpResponse, HttpClientError> send(const HttpRequest& request) = 0;
};

// A libcurl client (one easy handle per request; safe to share between threads).
std::shared_ptr<HttpClient> curl_http_client();
// `given` when set, else the process's shared libcurl client.
std::shared_ptr<HttpClient> client_or_default(std::shared_ptr<HttpClient> given);

}  // namespace vistrel::core
