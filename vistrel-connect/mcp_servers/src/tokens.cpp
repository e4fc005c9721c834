// The OAuth token of a saved HTTP server ("mcp-oauth:<id>") and the header list of its requests.
#include <fmt/format.h>
#include <openssl/evp.h>

#include "vistrel/connect/mcp/client.hpp"
#include "vistrel/connect/mcp/oauth.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/vault/aead.hpp"

#include "common.hpp"

namespace vistrel::connect {

using detail::basic_auth;
using detail::err;
using detail::opt_string;

namespace {

constexpr std::string_view kTarget = "vistrel_connect::mcp";
constexpr std::int64_t kRefreshMargin = 60;

std::string show(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }
std::string show(const std::optional<std::int64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

bool near_expiry(const McpOAuthToken& t, std::int64_t now) {
  return t.expires_at && now + kRefreshMargin >= *t.expires_at;
}

McpResult<McpOAuthToken> refresh_token(McpRegistryPtr registry, const std::string& id, McpOAuthToken old) {
  log::info(kTarget, "[mcp-oauth] token near expiry for '{}', refreshing", id);
  if (!old.refresh_token)
    co_return std::unexpected(err(McpErrorKind::oauth, "OAuth token expired and no refresh token is available"));
  if (old.token_url.empty() || old.client_id.empty())
    co_return std::unexpected(err(
        McpErrorKind::oauth, "OAuth token cannot be refreshed because client metadata is missing; reconnect OAuth"));
  core::HttpRequest request;
  request.method = "POST";
  request.url = old.token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  std::string body = "grant_type=refresh_token&refresh_token=" + form_encode(*old.refresh_token) +
                     "&client_id=" + form_encode(old.client_id);
  if (!old.resource.empty()) body += "&resource=" + form_encode(old.resource);
  request.body = std::move(body);
  if (old.client_secret) request.headers.emplace_back("Authorization", basic_auth(old.client_id, *old.client_secret));
  auto client = registry->http();
  auto job = [&client, &request] { return client->send(request); };
  auto reply = co_await runtime::spawn_blocking(std::move(job));
  if (!reply)
    co_return std::unexpected(
        err(McpErrorKind::oauth, fmt::format("OAuth refresh failed: {}", reply.error().to_string())));
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(
        err(McpErrorKind::oauth, fmt::format("OAuth token endpoint returned {}: {}", core::reason_phrase(reply->status),
                                             truncate_for_message(reply->body, 400))));
  auto response = read_oauth_token_response(reply->body);
  if (!response)
    co_return std::unexpected(
        err(McpErrorKind::oauth, fmt::format("OAuth refresh endpoint returned invalid JSON: {}", response.error())));
  McpOAuthToken fresh = build_mcp_oauth_token(*response, old.refresh_token, old.token_url, old.client_id, old.resource,
                                              old.client_secret);
  if (auto saved = co_await save_mcp_oauth_token(registry, id, fresh); !saved)
    co_return std::unexpected(std::move(saved.error()));
  co_return fresh;
}

}  // namespace

std::string mcp_oauth_token_json(const McpOAuthToken& t) {
  McpJson o = McpJson::object();
  o["access_token"] = t.access_token;
  o["token_url"] = t.token_url;
  o["client_id"] = t.client_id;
  if (t.client_secret) o["client_secret"] = *t.client_secret;
  o["resource"] = t.resource;
  if (t.refresh_token) o["refresh_token"] = *t.refresh_token;
  if (t.token_type) o["token_type"] = *t.token_type;
  if (t.expires_at) o["expires_at"] = *t.expires_at;
  if (t.scope) o["scope"] = *t.scope;
  return o.dump(-1, ' ', false, McpJson::error_handler_t::replace);
}

std::expected<McpOAuthToken, std::string> read_mcp_oauth_token(std::string_view text) {
  auto o = McpJson::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::unexpected(std::string("expected an object"));
  if (!o.contains("access_token") || !o["access_token"].is_string())
    return std::unexpected(std::string("missing field `access_token`"));
  bool ok = true;
  McpOAuthToken t;
  t.access_token = o["access_token"].get<std::string>();
  t.token_url = opt_string(o, "token_url", ok).value_or("");
  t.client_id = opt_string(o, "client_id", ok).value_or("");
  t.client_secret = opt_string(o, "client_secret", ok);
  t.resource = opt_string(o, "resource", ok).value_or("");
  t.refresh_token = opt_string(o, "refresh_token", ok);
  t.token_type = opt_string(o, "token_type", ok);
  t.scope = opt_string(o, "scope", ok);
  if (o.contains("expires_at") && !o["expires_at"].is_null()) {
    if (!o["expires_at"].is_number_integer()) return std::unexpected(std::string("invalid type for `expires_at`"));
    t.expires_at = o["expires_at"].get<std::int64_t>();
  }
  if (!ok) return std::unexpected(std::string("invalid type: expected a string"));
  return t;
}

std::expected<OAuthTokenResponse, std::string> read_oauth_token_response(std::string_view text) {
  auto o = McpJson::parse(text, nullptr, false);
  if (o.is_discarded()) return std::unexpected(std::string("expected a JSON value"));
  if (!o.is_object()) return std::unexpected(std::string("expected an object"));
  if (!o.contains("access_token") || !o["access_token"].is_string())
    return std::unexpected(std::string("missing field `access_token`"));
  bool ok = true;
  OAuthTokenResponse r;
  r.access_token = o["access_token"].get<std::string>();
  r.refresh_token = opt_string(o, "refresh_token", ok);
  r.token_type = opt_string(o, "token_type", ok);
  r.scope = opt_string(o, "scope", ok);
  if (o.contains("expires_in") && !o["expires_in"].is_null()) {
    if (!o["expires_in"].is_number_integer()) return std::unexpected(std::string("invalid type for `expires_in`"));
    r.expires_in = o["expires_in"].get<std::int64_t>();
  }
  if (!ok) return std::unexpected(std::string("invalid type: expected a string"));
  return r;
}

McpOAuthToken build_mcp_oauth_token(const OAuthTokenResponse& response, std::optional<std::string> fallback_refresh,
                                    std::string token_url, std::string client_id, std::string resource,
                                    std::optional<std::string> client_secret) {
  McpOAuthToken t;
  t.access_token = response.access_token;
  t.token_type = response.token_type;
  t.scope = response.scope;
  t.refresh_token = response.refresh_token ? response.refresh_token : std::move(fallback_refresh);
  if (response.expires_in) t.expires_at = mcp_unix_now() + *response.expires_in;
  t.token_url = std::move(token_url);
  t.client_id = std::move(client_id);
  t.resource = std::move(resource);
  t.client_secret = std::move(client_secret);
  return t;
}

McpResult<std::optional<McpOAuthToken>> load_mcp_oauth_token(McpRegistryPtr registry, std::string id) {
  auto store = registry->secrets();
  if (!store) co_return std::optional<McpOAuthToken>{};
  auto raw = co_await store->get(mcp_token_key(id));
  if (!raw) co_return std::unexpected(err(McpErrorKind::secret_store, raw.error().to_string()));
  if (!*raw) co_return std::optional<McpOAuthToken>{};
  auto token = read_mcp_oauth_token(vault::as_text(**raw));
  if (!token) co_return std::unexpected(err(McpErrorKind::secret_store, "failed to deserialize JSON secret"));
  co_return std::optional<McpOAuthToken>(std::move(*token));
}

McpResult<void> save_mcp_oauth_token(McpRegistryPtr registry, std::string id, McpOAuthToken token) {
  auto store = registry->secrets();
  if (!store)
    co_return std::unexpected(err(McpErrorKind::secret_store, "secret store unavailable — cannot persist OAuth token"));
  std::string text = mcp_oauth_token_json(token);
  vault::Bytes bytes(text.begin(), text.end());
  auto set = co_await store->set(mcp_token_key(id), std::move(bytes));
  if (!set) co_return std::unexpected(err(McpErrorKind::secret_store, set.error().to_string()));
  co_return std::expected<void, McpError>{};
}

McpResult<McpHeaderList> mcp_auth_headers(McpRegistryPtr registry, McpServerConfig server) {
  McpHeaderList pairs = co_await mcp_server_header_values(registry, server);
  auto loaded = co_await load_mcp_oauth_token(registry, server.id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    if (server.auth_mode == McpAuthMode::o_auth)
      co_return std::unexpected(
          err(McpErrorKind::oauth, fmt::format("OAuth sign-in required for MCP server '{}'", server.name)));
    co_return pairs;
  }
  McpOAuthToken token = std::move(**loaded);
  if (near_expiry(token, mcp_unix_now())) {
    // One refresh per server at a time: a rotating refresh token is spent by the first, and the
    // callers queued behind it use what it saved.
    auto gate = registry->refresh_lock(server.id);
    auto permit = co_await gate->acquire();
    if (!permit) co_return std::unexpected(err(McpErrorKind::oauth, permit.error().to_string()));
    auto again = co_await load_mcp_oauth_token(registry, server.id);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (*again) token = std::move(**again);
    if (near_expiry(token, mcp_unix_now())) {
      auto fresh = co_await refresh_token(registry, server.id, std::move(token));
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      token = std::move(*fresh);
    }
  }
  log::info(kTarget, "[mcp-oauth] using stored token for '{}': type={} expires_at={} resource={}", server.id,
            token.token_type.value_or("Bearer"), show(token.expires_at),
            show(token.resource.empty() ? std::nullopt : std::optional<std::string>(token.resource)));
  set_bearer_header(pairs, token.access_token);
  co_return pairs;
}

}  // namespace vistrel::connect
