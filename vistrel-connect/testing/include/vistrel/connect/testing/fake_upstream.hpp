#pragma once
// The scripted upstream of the connection suites: an HTTP or HTTPS server on 127.0.0.1 that
// answers canned replies per method and path and logs every request. With TLS it makes its own
// CA and a leaf certificate for the host names it is given (and "*.test", "localhost",
// 127.0.0.1), so a client that trusts ca_pem() and routes the production host here through
// connect-to rules talks to it exactly as to the real service.
//
//   FakeUpstream fake({.tls = true, .hosts = {"api.example.com"}});
//   fake.script("POST", "/api/oauth/exchange", {.status = 400, .body = R"({"error":"invalid_grant"})"});
//   fake.script("POST", "/api/oauth/exchange", {.body = R"({"access_token":"new"})"});
//   auto client = fake.client();  // https://api.example.com/... reaches the fake
//   ...
//   EXPECT_EQ(fake.count("POST", "/api/oauth/exchange"), 2u);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/core/http_client.hpp"
#include "vistrel/core/testing/http_routing.hpp"

namespace vistrel::connect::testing {

// One request as the fake read it.
struct FakeRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::string path;                                          // before "?"
  std::string query;                                         // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;
  bool tls = false;
  std::string sni;  // the TLS server name the client asked for, empty without TLS or SNI

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The request line as sent ("POST /a?b=1").
  std::string line() const { return method + " " + target; }
};

// One server-sent event: "event:", "id:" and one "data:" line per line of `data`.
struct SseEvent {
  std::string event;  // empty: no "event:" line
  std::string data;
  std::string id;  // empty: no "id:" line
  // Waits before this event: a pause, and a gate that must be released first (empty: none).
  std::chrono::milliseconds delay{0};
  std::string hold;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Non-empty: the reply is an event stream (text/event-stream, no length, closed after the
  // last event); `body` is unused.
  std::vector<SseEvent> sse;
  // Before the head: a pause, and a gate that must be released first (empty: none).
  std::chrono::milliseconds delay{0};
  std::string hold;
  // After the last event of a stream: the connection stays open until this gate is released.
  std::string hold_open;
  // The connection closes without any answer (after the pause and gate): a server that breaks.
  bool drop = false;
  // A stream closes its connection after its last event without ending the body.
  bool cut = false;
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

struct FakeUpstreamOptions {
  bool tls = false;
  // TLS: names the leaf certificate covers besides "*.test", "localhost" and 127.0.0.1.
  // OpenSSL clients accept no wildcard right below a top-level label, so list "x.test" names too.
  std::vector<std::string> hosts;
  std::uint16_t port = 0;  // 0: a free one
  // Requests without a scripted reply get 200 with the request as JSON: {"method", "path",
  // "query", "headers", "body"} (headers an object of name to value, names in lower case).
  // Otherwise they get 404 {"error":"no scripted reply for <METHOD> <path>"}.
  bool echo = false;
  // Control routes for shell tests, neither scripted nor logged: POST /_fake/release/<gate>
  // releases a gate; GET /_fake/requests gives the log as a JSON array of echo objects.
  bool control = false;
};

class FakeUpstream {
 public:
  // Binds 127.0.0.1 and serves on threads of its own. A bind or certificate failure throws
  // std::runtime_error.
  explicit FakeUpstream(FakeUpstreamOptions options = {});
  ~FakeUpstream();  // releases every gate, closes every connection, joins
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "http(s)://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "") const;

  // ---- scripting: `method` "*" matches any method; a `path` ending in "*" matches by prefix ----
  // Appends a reply for the route. A route's replies are used in order; the last one repeats.
  void script(std::string method, std::string path, FakeReply reply);
  // The route's replies become this handler (called for every matching request).
  void handle(std::string method, std::string path, FakeHandler handler);
  // Reads a JSON script: an array (or {"routes": [...]}) of {"method", "path", "status",
  // "headers": {name: value}, "body": text, "json": any (sent as body), "content_type",
  // "sse": [{"event", "data", "id", "delay_ms", "hold"}], "delay_ms", "hold", "hold_open",
  // "drop", "cut"};
  // each entry is appended with script(). The error text says what is wrong where.
  std::optional<std::string> load_script(std::string_view json_text);
  void clear_script();

  // ---- gates of held replies ----
  // Opens the gate for good: every reply waiting on it goes on, later ones do not wait.
  void release(const std::string& gate);
  // How many replies wait on the gate now.
  std::size_t waiting(const std::string& gate) const;
  // Blocks until `n` replies wait on the gate or `limit` passed; false on the time limit.
  bool wait_waiting(const std::string& gate, std::size_t n, std::chrono::milliseconds limit) const;

  // ---- connections (a client that leaves while a reply waits or streams is let go at once) ----
  std::size_t connections() const;       // accepted since start
  std::size_t open_connections() const;  // open now
  // Blocks until exactly `n` are open or `limit` passed; false on the time limit.
  bool wait_open_connections(std::size_t n, std::chrono::milliseconds limit) const;

  // ---- the request log ----
  std::vector<FakeRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Blocks until `n` requests were logged or `limit` passed; false on the time limit.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit) const;
  void clear_requests();

  // ---- TLS ----
  // The test CA's certificate (PEM) and a file holding it; empty without TLS.
  const std::string& ca_pem() const;
  const std::filesystem::path& ca_file() const;
  // Routing for the shared client: each host (default: the options' hosts) on port 443 and 80
  // connects here, with the CA trusted.
  core::testing::HttpTestRouting routing(std::vector<std::string> hosts = {}) const;
  std::shared_ptr<core::HttpClient> client(std::vector<std::string> hosts = {},
                                           core::HttpClientOptions base = {}) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The reply JSON of echo mode for one request.
std::string echo_json(const FakeRequest& request);

}  // namespace vistrel::connect::testing
