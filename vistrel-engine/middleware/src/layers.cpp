// Logging, Host/Origin guard, CORS, API key, timezone, counter and vault layers.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <unistd.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/middleware/pipe_token_registry.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "steps.hpp"

namespace vistrel::engine::middleware {

namespace asio = boost::asio;
using server::Method;

namespace {
constexpr std::string_view kTarget = "vistrel_engine::server";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool ascii_iequals(std::string_view a, std::string_view b) { return server::iequals(a, b); }

// Calls `f` for every "&" piece of the raw query.
template <class F>
void for_each_query_piece(const Request& req, F&& f) {
  if (!req.query) return;
  std::string_view q = *req.query;
  while (true) {
    auto amp = q.find('&');
    if (f(q.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    q.remove_prefix(amp + 1);
  }
}

// Printable form of an outside value for a debug line.
std::string escaped(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7F && c != '\\')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("\\x{:02x}", c);
  }
  return out;
}
}  // namespace

std::optional<std::string_view> visible_header(const Request& req, std::string_view name) {
  auto v = req.headers.get(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return v;
}

std::string_view request_path(const Request& req) {
  return req.path.empty() ? std::string_view("/") : std::string_view(req.path);
}

// ---- 1 ----

std::string uri_for_log(const Request& req) {
  std::string out(req.path);
  if (!req.query) return out;
  std::string kept;
  for_each_query_piece(req, [&](std::string_view piece) {
    if (starts_with(piece, "token=")) return false;
    if (!kept.empty()) kept.push_back('&');
    kept.append(piece);
    return false;
  });
  if (!kept.empty()) out += "?" + kept;
  return out;
}

namespace steps {

RequestLog::RequestLog(const Request& req)
    : started_(std::chrono::steady_clock::now()), debug_(log::enabled(log::Level::debug, kTarget)) {
  if (!debug_) return;
  std::string method(req.method_text.empty() ? server::method_name(req.method) : req.method_text);
  log::debug(
      kTarget,
      log::Fields{
          {"method", method}, {"uri", uri_for_log(req)}, {"version", req.version == 10 ? "HTTP/1.0" : "HTTP/1.1"}},
      "started processing request");
}

long long RequestLog::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
}

void RequestLog::finished(const Response& resp) const {
  if (debug_)
    log::debug(kTarget, log::Fields{{"latency", elapsed_ms()}, {"status", resp.status}}, "finished processing request");
  if (resp.status >= 500)
    log::error(kTarget,
               log::Fields{{"classification", fmt::format("Status code: {}", resp.status)}, {"latency", elapsed_ms()}},
               "response failed");
}

void RequestLog::failed(const std::exception& e) const {
  log::error(kTarget, log::Fields{{"classification", std::string(e.what())}, {"latency", elapsed_ms()}},
             "response failed");
}

}  // namespace steps

Layer request_logging_layer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request req) -> asio::awaitable<Response> {
      const steps::RequestLog rlog(req);
      std::optional<Response> resp;
      try {
        resp.emplace(co_await next(std::move(req)));
      } catch (const std::exception& e) {
        rlog.failed(e);
        throw;
      }
      rlog.finished(*resp);
      co_return std::move(*resp);
    };
  };
}

// ---- Host / Origin ----

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (starts_with(host, "[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    auto rest = host.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && all_digits(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  if (ascii_iequals(name, "localhost")) return true;
  in_addr a{};
  std::string n(name);
  // inet_pton takes only dotted quads, so "127.1" or "0x7f.0.0.1" never count.
  if (inet_pton(AF_INET, n.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

std::vector<std::string> lan_host_names() {
  std::vector<std::string> out;
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) == 0 && buf[0] != '\0') {
    std::string h(buf.data());
    out.push_back(h);
    out.push_back(h + ".local");
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        out.emplace_back(text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
        out.push_back(fmt::format("[{}]", text));
      }
    }
    freeifaddrs(list);
  }
  return out;
}

namespace {
bool is_lan_host(const HostGuardSettings& s, std::string_view host) {
  if (s.lan_hosts.empty()) return false;
  std::string_view name = host;
  if (starts_with(host, "[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    auto rest = host.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && all_digits(rest.substr(1)))) return false;
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!all_digits(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return std::any_of(s.lan_hosts.begin(), s.lan_hosts.end(),
                     [&](const std::string& h) { return ascii_iequals(h, name); });
}

bool is_extension_origin(std::string_view origin) {
  return starts_with(origin, "chrome-extension://") || starts_with(origin, "moz-extension://") ||
         starts_with(origin, "extension://");
}

bool is_extension_route(std::string_view path) {
  return path == "/browser/ws" || path == "/connections/browser/ws" || path == "/connections/browser/pair/start" ||
         path == "/connections/browser/pair/status";
}
}  // namespace

std::optional<Response> steps::host_origin_refusal(const HostGuardSettings& settings, const Request& req) {
  auto host = visible_header(req, "host");
  if (!host) {
    if (req.version >= 11) return Response::json_error(400, "bad request: missing Host header");
  } else if (!is_loopback_host(*host) && !is_lan_host(settings, *host)) {
    log::debug(kTarget, log::Fields{{"host", escaped(*host)}}, "refused request: Host does not name this machine");
    return Response::json_error(403, kHostRefused);
  }
  if (auto origin = visible_header(req, "origin"); origin && !is_allowed_cors_origin(*origin)) {
    bool extension = is_extension_origin(*origin) && req.peer.is_loopback() && is_extension_route(request_path(req));
    if (!extension) {
      log::debug(kTarget, log::Fields{{"origin", escaped(*origin)}}, "refused request: cross-origin");
      return Response::json_error(403, kOriginRefused);
    }
  }
  return std::nullopt;
}

Layer host_origin_guard(HostGuardSettings settings) {
  return [settings = std::move(settings)](Handler next) -> Handler {
    return [settings, next = std::move(next)](Request req) -> asio::awaitable<Response> {
      if (auto refused = steps::host_origin_refusal(settings, req)) co_return std::move(*refused);
      co_return co_await next(std::move(req));
    };
  };
}

// ---- 2 ----

bool is_allowed_cors_origin(std::string_view origin) noexcept {
  static constexpr std::array<std::string_view, 6> kPairs = {"http://localhost",  "https://localhost",
                                                             "tauri://localhost", "http://tauri.localhost",
                                                             "http://127.0.0.1",  "https://127.0.0.1"};
  for (auto pair : kPairs) {
    if (!starts_with(origin, pair)) continue;
    auto rest = origin.substr(pair.size());
    if (rest.empty()) return true;
    if (rest[0] == ':' && all_digits(rest.substr(1))) return true;
  }
  return false;
}

std::optional<std::string> steps::cors_allowed_origin(const Request& req) {
  if (auto origin = req.headers.get("origin"); origin && is_allowed_cors_origin(*origin)) return std::string(*origin);
  return std::nullopt;
}

Response steps::cors_preflight(const std::optional<std::string>& allow) {
  auto r = Response::empty(200);
  if (allow) r.headers.set("access-control-allow-origin", *allow);
  r.headers.set("vary", std::string(kCorsVary));
  r.headers.set("access-control-allow-methods", "*");
  r.headers.set("access-control-allow-headers", "*");
  return r;
}

void steps::add_cors_headers(Response& r, std::optional<std::string> allow) {
  if (allow) r.headers.set("access-control-allow-origin", std::move(*allow));
  r.headers.set("access-control-expose-headers", std::string(kCorsExposeHeaders));
  r.headers.add("vary", std::string(kCorsVary));
}

Layer cors_layer() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request req) -> asio::awaitable<Response> {
      auto allow = steps::cors_allowed_origin(req);
      if (req.method == Method::options) co_return steps::cors_preflight(allow);
      auto r = co_await next(std::move(req));
      steps::add_cors_headers(r, std::move(allow));
      co_return r;
    };
  };
}

// ---- 3 ----

bool is_auth_exempt(const Request& req) {
  const auto& route = req.route;
  if (route.fallback || route.key.empty()) return false;
  const auto p = route.pattern;
  static constexpr std::array<std::string_view, 8> kAnyMethod = {"/health",
                                                                 "/notify",
                                                                 "/ws/health",
                                                                 "/audio/device/status",
                                                                 "/connections/oauth/callback",
                                                                 "/connections/browser/pair/start",
                                                                 "/connections/browser/pair/status",
                                                                 "/mcp-servers/:id/oauth/callback"};
  if (std::find(kAnyMethod.begin(), kAnyMethod.end(), p) != kAnyMethod.end()) return true;
  const bool read = req.method == Method::get || req.method == Method::head;
  if (!read) return false;
  // Frame image bytes only, and only to this machine.
  if (route.key == kFrameImageRouteKey) return req.peer.is_loopback();
  // The store's read-only routes.
  return p == "/pipes/store" || p == "/pipes/store/check-updates" || p == "/pipes/store/:slug";
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
enum class CredentialSource { bearer, cookie, query };
struct Credential {
  CredentialSource source;
  std::string_view value;
};

std::optional<Credential> read_credential(const Request& req) {
  if (auto auth = visible_header(req, "authorization"); auth && starts_with(*auth, "Bearer "))
    return Credential{CredentialSource::bearer, auth->substr(7)};
  if (auto cookie = visible_header(req, "cookie")) {
    std::string_view rest = *cookie;
    while (true) {
      auto semi = rest.find(';');
      std::string_view piece = rest.substr(0, semi);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
      if (starts_with(piece, kAuthCookieName) && piece.size() > kAuthCookieName.size() &&
          piece[kAuthCookieName.size()] == '=')
        return Credential{CredentialSource::cookie, piece.substr(kAuthCookieName.size() + 1)};
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  // "?token=" only where a client cannot set a header: WebSocket upgrades and image GETs.
  const bool read = req.method == Method::get || req.method == Method::head;
  if (req.is_websocket_upgrade() || (read && req.route.key == kFrameImageRouteKey)) {
    std::optional<Credential> found;
    for_each_query_piece(req, [&](std::string_view piece) {
      if (!starts_with(piece, "token=")) return false;
      found = Credential{CredentialSource::query, piece.substr(6)};
      return true;
    });
    if (found) return found;
  }
  return std::nullopt;
}
}  // namespace

bool steps::auth_passes(const AuthSettings& settings, const Request& req) {
  if (!settings.enabled || is_auth_exempt(req)) return true;
  // The key sits in the encrypted database: this machine may unlock it without one.
  if (settings.sealed_key && settings.sealed_key->waiting() && req.peer.is_loopback() &&
      (req.route.key == "vistrel_engine::routes::vault::vault_status" ||
       req.route.key == "vistrel_engine::routes::vault::vault_unlock"))
    return true;
  auto cred = read_credential(req);
  if (!cred || cred->value.empty()) return false;
  if (settings.key && !settings.key->empty() && constant_time_equal(cred->value, *settings.key)) return true;
  if (settings.sealed_key) {
    if (auto k = settings.sealed_key->key(); k && !k->empty() && constant_time_equal(cred->value, *k)) return true;
  }
  // A pipe run's token is a credential in the header only: the pipe guard reads only that.
  return cred->source == CredentialSource::bearer && settings.pipe_tokens && starts_with(cred->value, "vl_pipe_") &&
         settings.pipe_tokens->lookup(cred->value);
}

Response steps::auth_refusal(const Request& req) {
  if (auto up = visible_header(req, "upgrade"); up && ascii_iequals(*up, "websocket"))
    log::debug(kTarget, log::Fields{{"path", std::string(request_path(req))}},
               "api auth: rejected WebSocket upgrade (missing/invalid token; use Cookie vistrel_auth, "
               "Authorization Bearer, or ?token=)");
  return Response::json_error(403, kUnauthorizedMessage);
}

Layer api_auth_middleware(AuthSettings settings) {
  return [settings = std::move(settings)](Handler next) -> Handler {
    return [settings, next = std::move(next)](Request req) -> asio::awaitable<Response> {
      if (!steps::auth_passes(settings, req)) co_return steps::auth_refusal(req);
      co_return co_await next(std::move(req));
    };
  };
}

// ---- 4 ----

bool is_utc_request(const Request& req) {
  bool utc = false;
  for_each_query_piece(req, [&](std::string_view piece) {
    utc = piece == "timezone=utc" || piece == "timezone=UTC";
    return utc;
  });
  return utc;
}

namespace {
bool is_json_response(const Response& r) {
  auto ct = r.headers.get("content-type");
  if (!ct) return false;
  for (unsigned char c : *ct)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return ct->find("application/json") != std::string_view::npos;
}
}  // namespace

namespace {
// The body of a JSON reply held in memory; files, streams and upgrades pass as they are.
std::string* json_body(Response& r) {
  if (!is_json_response(r)) return nullptr;
  return std::get_if<std::string>(&r.body);
}

// Writes the reader's next value to `out` as parsing, localizing and writing it with sorted keys
// would: each object's members go out as they come, and are reordered only when they are not
// in order already. Any failure (a duplicate key included) leaves the reply to pass unchanged.
std::expected<void, core::JsonError> rewrite_value(core::JsonReader& r, std::string& out,
                                                   const TimestampTextLocalizer& localize);

std::expected<void, core::JsonError> rewrite_object(core::JsonReader& r, std::string& out,
                                                    const TimestampTextLocalizer& localize) {
  if (auto ok = r.begin_object(); !ok) return ok;
  struct Member {
    std::string key;
    std::size_t start, end;  // `"key":value` in `out`
  };
  std::vector<Member> members;
  bool in_order = true;
  out += '{';
  const std::size_t first = out.size();
  for (;;) {
    VISTREL_TRY(auto key, r.next_key());
    if (!key) break;
    if (!members.empty()) out += ',';
    const std::size_t start = out.size();
    core::json_append_string(out, *key);
    out += ':';
    if (auto ok = rewrite_value(r, out, localize); !ok) return ok;
    if (!members.empty() && !(members.back().key < *key)) in_order = false;
    members.push_back({std::move(*key), start, out.size()});
  }
  if (!in_order) {
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < members.size(); ++i)
      if (members[i - 1].key == members[i].key) return std::unexpected(r.data_error("duplicate key"));
    const std::string written = out.substr(first);
    out.resize(first);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out += ',';
      out.append(written, members[i].start - first, members[i].end - members[i].start);
    }
  }
  out += '}';
  return {};
}

std::expected<void, core::JsonError> rewrite_value(core::JsonReader& r, std::string& out,
                                                   const TimestampTextLocalizer& localize) {
  VISTREL_TRY(auto kind, r.peek_kind());
  switch (kind) {
    case core::JsonValueKind::null: {
      if (auto ok = r.read_null(); !ok) return ok;
      core::json_append_null(out);
      return {};
    }
    case core::JsonValueKind::boolean: {
      VISTREL_TRY(auto b, r.read_bool());
      core::json_append_bool(out, b);
      return {};
    }
    case core::JsonValueKind::string: {
      VISTREL_TRY(auto s, r.read_string());
      if (auto local = localize(s))
        core::json_append_string(out, *local);
      else
        core::json_append_string(out, s);
      return {};
    }
    case core::JsonValueKind::number: {
      VISTREL_TRY(auto n, r.read_number());
      switch (n.kind) {
        case core::JsonNumber::Kind::unsigned_integer:
          core::json_append_u64(out, n.u);
          break;
        case core::JsonNumber::Kind::signed_integer:
          core::json_append_i64(out, n.i);
          break;
        case core::JsonNumber::Kind::floating:
          core::json_append_f64(out, n.f);
          break;
      }
      return {};
    }
    case core::JsonValueKind::array: {
      if (auto ok = r.begin_array(); !ok) return ok;
      out += '[';
      for (bool first = true;; first = false) {
        VISTREL_TRY(auto more, r.next_element());
        if (!more) break;
        if (!first) out += ',';
        if (auto ok = rewrite_value(r, out, localize); !ok) return ok;
      }
      out += ']';
      return {};
    }
    case core::JsonValueKind::object:
      return rewrite_object(r, out, localize);
  }
  return {};
}
}  // namespace

void steps::localize_response(const TimestampLocalizer& localize, Response& r) {
  if (!localize) return;
  auto* bytes = json_body(r);
  if (!bytes) return;
  auto doc = core::parse_json(*bytes);
  if (!doc) return;
  localize(*doc);
  *bytes = core::to_json_text(*doc, core::JsonKeyOrder::sorted);
  r.headers.remove("content-length");
}

void steps::localize_response(const TimestampTextLocalizer& localize, Response& r) {
  if (!localize) return;
  auto* bytes = json_body(r);
  if (!bytes) return;
  core::JsonReader reader(*bytes);
  std::string out;
  out.reserve(128);
  if (!rewrite_value(reader, out, localize) || !reader.finish()) return;
  *bytes = std::move(out);
  r.headers.remove("content-length");
}

namespace {
template <class Localizer>
Layer timezone_layer_with(Localizer localize) {
  return [localize = std::move(localize)](Handler next) -> Handler {
    return [localize, next = std::move(next)](Request req) -> asio::awaitable<Response> {
      const bool utc = is_utc_request(req);
      auto r = co_await next(std::move(req));
      if (!utc) steps::localize_response(localize, r);
      co_return r;
    };
  };
}
}  // namespace

Layer timezone_layer(TimestampLocalizer localize) { return timezone_layer_with(std::move(localize)); }
Layer timezone_text_layer(TimestampTextLocalizer localize) { return timezone_layer_with(std::move(localize)); }

// ---- 5 ----

void steps::count_request(const AppState* state) noexcept {
  if (state && state->api_request_counter) state->api_request_counter->fetch_add(1, std::memory_order_relaxed);
}

Layer count_api_request(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](Handler next) -> Handler {
    return [state, next = std::move(next)](Request req) -> asio::awaitable<Response> {
      steps::count_request(state.get());
      co_return co_await next(std::move(req));
    };
  };
}

// ---- 6 ----

std::optional<Response> steps::vault_refusal(const AppState* state, const Request& req) {
  auto path = request_path(req);
  if (starts_with(path, "/vault/") || path == "/health") return std::nullopt;
  if (!state || !state->vault) return std::nullopt;
  const vault::VaultState st = state->vault->get();
  if (vault::is_locked(st)) return Response::json_error(423, "vault is locked");
  if (std::holds_alternative<vault::VaultMigrating>(st))
    return Response::json_error(423, "vault migration in progress");
  return std::nullopt;
}

Layer vault_locked_guard(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](Handler next) -> Handler {
    return [state, next = std::move(next)](Request req) -> asio::awaitable<Response> {
      if (auto refused = steps::vault_refusal(state.get(), req)) co_return std::move(*refused);
      co_return co_await next(std::move(req));
    };
  };
}

}  // namespace vistrel::engine::middleware
