#pragma once
// The layers every request of the local API passes, outermost first:
//   1 request logging, Host/Origin guard, 2 CORS, 3 API key, 4 timezone, 5 request counter,
//   6 vault-locked guard, 7 pipe permissions, 8 pipe query limiter, then the handler.
// `middleware_stack` puts them together; each layer is also usable alone (tests, tools).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::engine::middleware {

using server::AppState;
using server::Handler;
using server::Layer;
using server::Request;
using server::Response;

// The value of a header when it is present and holds only tab and 0x20..0x7E; else nothing.
std::optional<std::string_view> visible_header(const Request& req, std::string_view name);
// The request path without the query; "/" for an empty one.
std::string_view request_path(const Request& req);

// ---- 1: request logging ----
// The target with its "token=" query pieces left out, for logs.
std::string uri_for_log(const Request& req);
Layer request_logging_layer();

// ---- Host and Origin guard ----
struct HostGuardSettings {
  // LAN mode: these names and addresses (host name, "<host>.local", interface addresses) are
  // accepted besides the loopback names. Compared without case.
  std::vector<std::string> lan_hosts;
};
// The machine's names and addresses for LAN mode.
std::vector<std::string> lan_host_names();
// "localhost" (any case), 127.0.0.0/8 literals and "[::1]", each with an optional ":port".
bool is_loopback_host(std::string_view host);
inline constexpr std::string_view kHostRefused = "forbidden: Host header does not name this machine";
inline constexpr std::string_view kOriginRefused = "forbidden: cross-origin request refused";
Layer host_origin_guard(HostGuardSettings settings);

// ---- 2: CORS ----
bool is_allowed_cors_origin(std::string_view origin) noexcept;
inline constexpr std::string_view kCorsExposeHeaders = "content-type,cache-control";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";
Layer cors_layer();

// ---- 3: API key ----
struct AuthSettings {
  bool enabled = false;
  std::optional<std::string> key;  // absent: every request that needs a key is refused
  // Registered pipe tokens count as credentials (bearer header only).
  std::shared_ptr<PipeTokenRegistry> pipe_tokens;
  // A locked start's key that only the unlock can read (see SealedApiKey).
  std::shared_ptr<server::SealedApiKey> sealed_key;
};
inline constexpr std::string_view kAuthCookieName = "vistrel_auth";
inline constexpr std::string_view kUnauthorizedMessage =
    "unauthorized: API access requires authentication. Pass `Authorization: Bearer <your-api-key>`. Get the key with "
    "`vistrel auth token`, or set the `VISTREL_API_KEY` env var before starting vistrel. (Desktop app users: "
    "Settings > Privacy.)";
inline constexpr std::string_view kFrameImageRouteKey = "vistrel_engine::routes::frames::get_frame_data";
// Whether the matched route may be called without a credential.
bool is_auth_exempt(const Request& req);
// Byte equality without an early exit.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;
Layer api_auth_middleware(AuthSettings settings);

// ---- 4: timezone ----
// Rewrites the UTC timestamps of a parsed reply into local time, in place.
using TimestampLocalizer = std::function<void(nlohmann::ordered_json&)>;
// True when one "&" piece of the raw query is exactly "timezone=utc" or "timezone=UTC".
bool is_utc_request(const Request& req);
// Without a localizer the layer passes every reply unchanged.
Layer timezone_layer(TimestampLocalizer localize);
// The same rewriting for one text value: its local form, or nothing to keep it.
using TimestampTextLocalizer = std::function<std::optional<std::string>(std::string_view)>;
// The layer reading the reply straight from its text, with the shared JSON reader and writer
// and no document in between: the same bytes out as `timezone_layer` with the document form
// of `localize`, at a fraction of the cost for small replies.
Layer timezone_text_layer(TimestampTextLocalizer localize);

// ---- 5: request counter ----
Layer count_api_request(std::shared_ptr<AppState> state);

// ---- 6: vault ----
Layer vault_locked_guard(std::shared_ptr<AppState> state);

// ---- 7, 8: pipes ----
inline constexpr std::string_view kPipeLogTarget = "vistrel_engine::pipe_permissions_middleware";
inline constexpr std::string_view kPipeAudioRefused = "audio/speaker access is not permitted for this pipe";
inline constexpr std::string_view kPipeBusy =
    "too many concurrent pipe queries \u2014 recording takes priority, retry later";
inline constexpr std::string_view kPipeTimedOut = "pipe query timed out after 30s";
// The 13 rules a pipe with the default allowlist may call.
const std::vector<pipes::ApiRule>& default_api_allowlist();
// "pipe \"<name>\" is not permitted to call <METHOD> <path> — configure ...".
std::string pipe_endpoint_refusal(std::string_view pipe_name, std::string_view method, std::string_view path);
// The token of an "authorization: Bearer vl_pipe_..." header, when it has that form.
std::optional<std::string_view> pipe_bearer_token(const Request& req);
// The endpoint and speaker checks: nothing when granted, else the refusal text.
std::optional<std::string> pipe_refusal(const pipes::PipePermissions& perms, std::string_view method_text,
                                        std::string_view path);
Layer pipe_permission_guard(std::shared_ptr<AppState> state);
Layer pipe_query_limiter(std::shared_ptr<AppState> state, runtime::Duration deadline = std::chrono::seconds(30));

// ---- the stack ----
struct StackOptions {
  AuthSettings auth;
  HostGuardSettings host;
  TimestampLocalizer localize;
  TimestampTextLocalizer localize_text;  // when set, used instead of `localize`
};
Layer middleware_stack(std::shared_ptr<AppState> state, StackOptions options);
// The builder hook: auth from the server record (key, switch, the state's pipe registry), LAN
// names when listening on the LAN; without `localize`, the engine's local-time rewriting (in
// its text form).
std::function<Layer(std::shared_ptr<AppState>, const server::ApiServer&)> middleware_hook(
    TimestampLocalizer localize = {});

}  // namespace vistrel::engine::middleware
