// The pipe permission guard and the pipe query limiter, then the whole stack.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/engine/timezone/timezone.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

#include "steps.hpp"

namespace vistrel::engine::middleware {

namespace asio = boost::asio;

const std::vector<pipes::ApiRule>& default_api_allowlist() {
  static const std::vector<pipes::ApiRule> rules = [] {
    std::vector<pipes::ApiRule> out;
    for (std::string_view text :
         {"GET /search", "GET /activity-summary", "GET /elements", "GET /frames/*", "GET /meetings", "GET /meetings/*",
          "GET /meetings/status", "POST /notify", "GET /speakers", "POST /speakers/update", "GET /pipes/info",
          "GET /health", "GET /connections/*"})
      out.push_back(*pipes::split_method_path_rule(text));
    return out;
  }();
  return rules;
}

std::string pipe_endpoint_refusal(std::string_view pipe_name, std::string_view method, std::string_view path) {
  return fmt::format(
      "pipe \"{}\" is not permitted to call {} {} \u2014 configure `permissions` in pipe.md frontmatter to grant "
      "access",
      pipe_name, method, path);
}

std::optional<std::string_view> pipe_bearer_token(const Request& req) {
  auto auth = visible_header(req, "authorization");
  if (!auth || auth->substr(0, 7) != "Bearer ") return std::nullopt;
  auto token = auth->substr(7);
  if (token.size() < 8 || token.substr(0, 8) != "vl_pipe_") return std::nullopt;
  return token;
}

namespace {
template <class T>
bool holds_any(const std::vector<pipes::PermissionRule>& rules) {
  return std::any_of(rules.begin(), rules.end(), [](const auto& r) { return std::holds_alternative<T>(r); });
}
bool any_api_match(const std::vector<pipes::PermissionRule>& rules, std::string_view method, std::string_view path) {
  return std::any_of(rules.begin(), rules.end(), [&](const auto& r) {
    auto* api = std::get_if<pipes::ApiRule>(&r);
    return api && pipes::api_rule_matches(*api, method, path);
  });
}
bool has_content(const std::vector<pipes::PermissionRule>& rules, std::string_view value) {
  return std::any_of(rules.begin(), rules.end(), [&](const auto& r) {
    auto* c = std::get_if<pipes::ContentRule>(&r);
    return c && c->value == value;
  });
}
}  // namespace

std::optional<std::string> pipe_refusal(const pipes::PipePermissions& perms, std::string_view method_text,
                                        std::string_view path) {
  std::string method(method_text);
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const bool has_api = holds_any<pipes::ApiRule>(perms.allow_rules) || holds_any<pipes::ApiRule>(perms.deny_rules);
  if (has_api || perms.use_default_allowlist) {
    if (any_api_match(perms.deny_rules, method, path)) return pipe_endpoint_refusal(perms.pipe_name, method_text, path);
    bool granted = any_api_match(perms.allow_rules, method, path);
    if (!granted && perms.use_default_allowlist) {
      const auto& defaults = default_api_allowlist();
      granted = std::any_of(defaults.begin(), defaults.end(),
                            [&](const auto& r) { return pipes::api_rule_matches(r, method, path); });
    }
    if (!granted) return pipe_endpoint_refusal(perms.pipe_name, method_text, path);
  }
  if (path.substr(0, 9) == "/speakers") {
    const bool allow_content = holds_any<pipes::ContentRule>(perms.allow_rules);
    const bool deny_content = holds_any<pipes::ContentRule>(perms.deny_rules);
    if (allow_content || deny_content) {
      if (has_content(perms.deny_rules, "audio")) return std::string(kPipeAudioRefused);
      if (allow_content && !has_content(perms.allow_rules, "audio")) return std::string(kPipeAudioRefused);
    }
  }
  return std::nullopt;
}

std::optional<Response> steps::pipe_guard(const AppState* state, Request& req) {
  auto token = pipe_bearer_token(req);
  if (!token || !state || !state->pipe_permission_registry) return std::nullopt;
  auto perms = state->pipe_permission_registry->lookup(*token);
  if (!perms) return std::nullopt;
  std::string method = req.method_text.empty() ? std::string(server::method_name(req.method)) : req.method_text;
  if (auto refusal = pipe_refusal(*perms, method, request_path(req))) return Response::text(403, std::move(*refusal));
  // Handlers read it only; the extension map keys values by their non-const type.
  req.extensions.insert(std::const_pointer_cast<pipes::PipePermissions>(std::move(perms)));
  return std::nullopt;
}

Layer pipe_permission_guard(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](Handler next) -> Handler {
    return [state, next = std::move(next)](Request req) -> asio::awaitable<Response> {
      if (auto refused = steps::pipe_guard(state.get(), req)) co_return std::move(*refused);
      co_return co_await next(std::move(req));
    };
  };
}

namespace {
Response busy_response() {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().member("error", kPipeBusy).member("retry_after_ms", std::uint64_t{1000}).end_object();
  return Response::json(503, std::move(out));
}
}  // namespace

bool steps::is_limited(const AppState* state, const Request& req) {
  return state && state->pipe_query_permits && req.extensions.contains<pipes::PipePermissions>();
}

asio::awaitable<Response> steps::run_limited(const AppState& state, runtime::Duration deadline, const Handler& next,
                                             Request req) {
  auto perms = req.extensions.get<pipes::PipePermissions>();
  std::string path(request_path(req));
  auto permit = state.pipe_query_permits->try_acquire();
  if (!permit) {
    log::warn(kPipeLogTarget, log::Fields{{"pipe", perms->pipe_name}, {"path", path}},
              "pipe query rejected: too many concurrent pipe queries (recording priority)");
    co_return busy_response();
  }
  // The time-out cancels the handler and returns once it has unwound (a running SQLite
  // statement is interrupted), so the permit is held exactly as long as the work runs.
  auto inner = next(std::move(req));
  auto result = co_await runtime::timeout(deadline, std::move(inner));
  if (result) co_return std::move(*result);
  log::warn(kPipeLogTarget, log::Fields{{"pipe", perms->pipe_name}},
            "pipe query timed out after 30s \u2014 killed to protect recording");
  co_return Response::json_error(504, kPipeTimedOut);
}

Layer pipe_query_limiter(std::shared_ptr<AppState> state, runtime::Duration deadline) {
  return [state = std::move(state), deadline](Handler next) -> Handler {
    return [state, deadline, next = std::move(next)](Request req) -> asio::awaitable<Response> {
      if (!steps::is_limited(state.get(), req)) co_return co_await next(std::move(req));
      co_return co_await steps::run_limited(*state, deadline, next, std::move(req));
    };
  };
}

namespace {
// The stack's settings, shared by every endpoint it wraps.
struct StackConfig {
  std::shared_ptr<AppState> state;
  AuthSettings auth;
  HostGuardSettings host;
  TimestampLocalizer localize;
  TimestampTextLocalizer localize_text;
  runtime::Duration pipe_deadline = std::chrono::seconds(30);
};
}  // namespace

Layer middleware_stack(std::shared_ptr<AppState> state, StackOptions options) {
  auto config = std::make_shared<const StackConfig>(StackConfig{std::move(state), std::move(options.auth),
                                                                std::move(options.host), std::move(options.localize),
                                                                std::move(options.localize_text)});
  // The layers in their order as steps of one coroutine: a refusal skips the inner steps and
  // still passes the outer ones on its way out.
  return [config](Handler next) -> Handler {
    return [config, next = std::move(next)](Request req) -> asio::awaitable<Response> {
      const StackConfig& c = *config;
      const AppState* st = c.state.get();
      const steps::RequestLog rlog(req);  // 1
      Response resp;
      try {
        if (auto refused = steps::host_origin_refusal(c.host, req)) {
          resp = std::move(*refused);
        } else if (req.method == server::Method::options) {  // 2
          resp = steps::cors_preflight(steps::cors_allowed_origin(req));
        } else {
          auto allow = steps::cors_allowed_origin(req);
          if (!steps::auth_passes(c.auth, req)) {  // 3
            resp = steps::auth_refusal(req);
          } else {
            const bool utc = is_utc_request(req);                      // 4
            steps::count_request(st);                                  // 5
            if (auto refused_vault = steps::vault_refusal(st, req)) {  // 6
              resp = std::move(*refused_vault);
            } else if (auto refused_pipe = steps::pipe_guard(st, req)) {  // 7
              resp = std::move(*refused_pipe);
            } else if (steps::is_limited(st, req)) {  // 8
              resp = co_await steps::run_limited(*st, c.pipe_deadline, next, std::move(req));
            } else {
              resp = co_await next(std::move(req));
            }
            if (!utc) {
              if (c.localize_text)
                steps::localize_response(c.localize_text, resp);
              else
                steps::localize_response(c.localize, resp);
            }
          }
          steps::add_cors_headers(resp, std::move(allow));
        }
      } catch (const std::exception& e) {
        rlog.failed(e);
        throw;
      }
      rlog.finished(resp);
      co_return resp;
    };
  };
}

std::function<Layer(std::shared_ptr<AppState>, const server::ApiServer&)> middleware_hook(TimestampLocalizer localize) {
  return [localize = std::move(localize)](std::shared_ptr<AppState> state, const server::ApiServer& server) {
    StackOptions o;
    o.auth.enabled = server.api_auth_enabled;
    o.auth.key = server.api_key;
    o.auth.pipe_tokens = state ? state->pipe_permission_registry : nullptr;
    o.auth.sealed_key = server.sealed_api_key;
    if (server.listen_on_lan) o.host.lan_hosts = lan_host_names();
    if (localize) {
      o.localize = localize;
    } else {
      o.localize_text = [](std::string_view text) { return timezone::localize_timestamp_text(text); };
    }
    return middleware_stack(std::move(state), std::move(o));
  };
}

}  // namespace vistrel::engine::middleware
