#pragma once
// Each layer split into what it does on the way in and on the way out, as plain calls. The layers
// are thin coroutines around these; the whole stack runs them in one coroutine, so a request
// costs one frame and one move instead of one of each per layer.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/middleware/middleware.hpp"

namespace vistrel::engine::middleware::steps {

// 1: request logging. Formats nothing unless its debug events are written.
class RequestLog {
 public:
  explicit RequestLog(const Request& req);
  void finished(const Response& resp) const;
  void failed(const std::exception& e) const;

 private:
  long long elapsed_ms() const;
  std::chrono::steady_clock::time_point started_;
  bool debug_;
};

// Host/Origin guard: the refusal, or nothing when the request may go on.
std::optional<Response> host_origin_refusal(const HostGuardSettings& settings, const Request& req);

// 2: CORS. The allowed origin (copied: the request moves on), the preflight answer, and the
// headers added to every other response.
std::optional<std::string> cors_allowed_origin(const Request& req);
Response cors_preflight(const std::optional<std::string>& allow);
void add_cors_headers(Response& resp, std::optional<std::string> allow);

// 3: API key.
bool auth_passes(const AuthSettings& settings, const Request& req);
Response auth_refusal(const Request& req);

// 4: timezone, on the way out (the UTC test is `is_utc_request`, before the request moves on).
void localize_response(const TimestampLocalizer& localize, Response& resp);
void localize_response(const TimestampTextLocalizer& localize, Response& resp);

// 5: the request counter.
void count_request(const AppState* state) noexcept;

// 6: vault-locked guard: 423 while locked or migrating (the database is closed then), except
// for the vault routes and /health.
std::optional<Response> vault_refusal(const AppState* state, const Request& req);

// 7: pipe permission guard. Attaches the permissions of a pipe request; the refusal otherwise.
std::optional<Response> pipe_guard(const AppState* state, Request& req);

// 8: pipe query limiter, for a request the guard attached permissions to.
bool is_limited(const AppState* state, const Request& req);
boost::asio::awaitable<Response> run_limited(const AppState& state, runtime::Duration deadline, const Handler& next,
                                             Request req);

}  // namespace vistrel::engine::middleware::steps
