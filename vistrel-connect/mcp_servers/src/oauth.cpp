// OAuth sign-in of HTTP MCP servers.
#include "vistrel/connect/mcp/oauth.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "vistrel/core/http_client.hpp"
#include "vistrel/core/uuid.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/vault/aead.hpp"

#include "common.hpp"
#include "url.hpp"

namespace vistrel::connect {

using detail::basic_auth;
using detail::err;
using detail::opt_string;

namespace api = engine::api;

namespace {

constexpr std::string_view kTarget = "vistrel_connect::mcp";

struct Exchange {
  std::optional<core::HttpResponseHead> head;
  std::string body;
  std::optional<core::HttpClientError> error;
};

boost::asio::awaitable<Exchange> exchange(std::shared_ptr<core::HttpClient> client, core::HttpRequest request) {
  Exchange out;
  core::HttpBodySink sink;
  sink.on_head = [&out](const core::HttpResponseHead& h) {
    out.head = h;
    return true;
  };
  sink.on_body = [&out](std::string_view chunk) {
    out.body.append(chunk);
    return true;
  };
  auto job = [&client, &request, &sink] { return client->send_streamed(request, sink); };
  auto sent = co_await runtime::spawn_blocking(std::move(job));
  if (!sent) out.error = std::move(sent.error());
  co_return out;
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

std::string trim_slashes(std::string_view path) {
  auto b = path.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  auto e = path.find_last_not_of('/');
  return std::string(path.substr(b, e - b + 1));
}

std::string show(const std::optional<std::string>& v) { return v ? fmt::format("Some({:?})", *v) : "None"; }

// Endpoints read from metadata are used as they stand, so they must be https (http only to a
// loopback host, for local servers).
std::expected<void, McpError> check_endpoint(const std::string& url) {
  auto u = mcp_url::parse(url);
  if (u && (u->scheme == "https" || (u->scheme == "http" && mcp_url::is_loopback_host(u->host)))) return {};
  return std::unexpected(
      err(McpErrorKind::oauth, fmt::format("OAuth endpoint {} must use https", mcp_url::for_log(url))));
}

std::vector<std::string> string_list(const McpJson& o, const char* key, bool& ok) {
  std::vector<std::string> out;
  if (!o.contains(key) || o[key].is_null()) return out;
  if (!o[key].is_array()) {
    ok = false;
    return out;
  }
  for (const auto& v : o[key]) {
    if (!v.is_string()) {
      ok = false;
      return {};
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::expected<McpJson, std::string> parse_object(std::string_view text) {
  try {
    auto v = McpJson::parse(text);
    if (!v.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
    return v;
  } catch (const McpJson::parse_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

struct Pending {
  std::string server_id, code_verifier, redirect_uri, resource, token_url, client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::int64_t created_at = 0;
  std::optional<McpServerConfig> create_config;
  McpHeaderList create_headers;
};

std::string pending_json(const Pending& p) {
  McpJson o = McpJson::object();
  o["server_id"] = p.server_id;
  o["code_verifier"] = p.code_verifier;
  o["redirect_uri"] = p.redirect_uri;
  o["resource"] = p.resource;
  o["token_url"] = p.token_url;
  o["client_id"] = p.client_id;
  if (p.client_secret) o["client_secret"] = *p.client_secret;
  o["scopes"] = p.scopes;
  o["created_at"] = p.created_at;
  if (p.create_config) {
    std::string text;
    api::write_json(text, *p.create_config, api::SecretForm::stored);
    o["create_config"] = McpJson::parse(text);
  }
  if (!p.create_headers.empty()) {
    McpJson arr = McpJson::array();
    for (const auto& h : p.create_headers) {
      McpJson e = McpJson::object();
      e["name"] = h.name;
      if (!h.value.empty()) e["value"] = h.value;
      arr.push_back(std::move(e));
    }
    o["create_headers"] = std::move(arr);
  }
  return o.dump(-1, ' ', false, McpJson::error_handler_t::replace);
}

std::optional<Pending> read_pending(std::string_view text) {
  auto o = McpJson::parse(text, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  bool ok = true;
  Pending p;
  auto req = [&](const char* key) -> std::string {
    auto v = opt_string(o, key, ok);
    if (!v) ok = false;
    return v.value_or("");
  };
  p.server_id = req("server_id");
  p.code_verifier = req("code_verifier");
  p.redirect_uri = req("redirect_uri");
  p.resource = req("resource");
  p.token_url = req("token_url");
  p.client_id = req("client_id");
  p.client_secret = opt_string(o, "client_secret", ok);
  if (!o.contains("scopes")) ok = false;
  p.scopes = string_list(o, "scopes", ok);
  if (!o.contains("created_at") || !o["created_at"].is_number_integer()) return std::nullopt;
  p.created_at = o["created_at"].get<std::int64_t>();
  if (o.contains("create_config") && !o["create_config"].is_null()) {
    auto cfg = api::read_mcp_server_config(o["create_config"].dump());
    if (!cfg) return std::nullopt;
    p.create_config = std::move(*cfg);
  }
  if (o.contains("create_headers") && o["create_headers"].is_array()) {
    for (const auto& h : o["create_headers"]) {
      if (!h.is_object() || !h.contains("name") || !h["name"].is_string()) return std::nullopt;
      McpHeader header{h["name"].get<std::string>(), ""};
      if (h.contains("value") && h["value"].is_string()) header.value = h["value"].get<std::string>();
      p.create_headers.push_back(std::move(header));
    }
  }
  if (!ok) return std::nullopt;
  return p;
}

std::string hex_of_uuid(const std::string& uuid) {
  std::string out;
  for (char c : uuid)
    if (c != '-') out += c;
  return out;
}

std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1]));
  return out;
}

// Pending records older than the lifetime: nothing else would ever remove them.
boost::asio::awaitable<void> sweep_pending(std::shared_ptr<secrets::SecretStore> store) {
  auto keys = co_await store->list("mcp-oauth-pending:");
  if (!keys) co_return;
  const std::int64_t now = mcp_unix_now();
  for (const auto& key : *keys) {
    if (!key.starts_with("mcp-oauth-pending:")) continue;
    auto raw = co_await store->get(key);
    if (!raw || !*raw) continue;
    auto p = read_pending(vault::as_text(**raw));
    if (p && now - p->created_at > kMcpPendingLifetime) (void)co_await store->erase(key);
  }
}

}  // namespace

// ---- encodings and randomness ----

std::string base64url_unpadded(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_unpadded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string new_oauth_state() {
  std::string hex;
  for (int i = 0; i < 4; ++i) hex += hex_of_uuid(core::random_uuid_v4());
  return base64url_unpadded(hex);
}

std::string new_code_verifier() {
  std::string raw;
  for (int i = 0; i < 2; ++i) raw += bytes_of_hex(hex_of_uuid(core::random_uuid_v4()));
  return base64url_unpadded(raw);
}

// ---- discovery ----

std::expected<std::vector<std::string>, McpError> protected_resource_metadata_urls(std::string_view server_url) {
  auto u = mcp_url::parse(server_url);
  if (!u) return std::unexpected(err(McpErrorKind::oauth, fmt::format("invalid MCP resource URL: {}", u.error())));
  std::vector<std::string> paths = {"/.well-known/oauth-protected-resource"};
  const std::string trimmed = trim_slashes(u->path);
  if (!trimmed.empty()) paths.push_back("/.well-known/oauth-protected-resource/" + trimmed);
  std::string base = u->path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  paths.push_back(base + "/.well-known/oauth-protected-resource");
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto url = mcp_url::with_path(server_url, p);
    if (!url)
      return std::unexpected(err(McpErrorKind::oauth, fmt::format("invalid MCP resource URL: {}", url.error())));
    if (std::find(out.begin(), out.end(), *url) == out.end()) out.push_back(*url);
  }
  return out;
}

std::expected<std::vector<std::string>, McpError> authorization_server_metadata_urls(std::string_view issuer,
                                                                                     std::string_view server_url) {
  if (auto i = mcp_url::parse(issuer); !i)
    return std::unexpected(err(McpErrorKind::oauth, fmt::format("invalid OAuth issuer URL: {}", i.error())));
  auto s = mcp_url::parse(server_url);
  if (!s) return std::unexpected(err(McpErrorKind::oauth, fmt::format("invalid MCP resource URL: {}", s.error())));
  std::vector<std::string> out;
  const std::string trimmed = trim_slashes(s->path);
  if (!trimmed.empty()) {
    auto first = mcp_url::with_path(issuer, "/.well-known/oauth-authorization-server/" + trimmed);
    if (!first)
      return std::unexpected(err(McpErrorKind::oauth, fmt::format("invalid OAuth issuer URL: {}", first.error())));
    out.push_back(*first);
  }
  auto plain = mcp_url::with_path(issuer, "/.well-known/oauth-authorization-server");
  if (!plain)
    return std::unexpected(err(McpErrorKind::oauth, fmt::format("invalid OAuth issuer URL: {}", plain.error())));
  if (std::find(out.begin(), out.end(), *plain) == out.end()) out.push_back(*plain);
  return out;
}

McpResult<OAuthMetadataDocument> fetch_oauth_metadata(std::shared_ptr<core::HttpClient> client,
                                                      std::vector<std::string> urls) {
  std::optional<std::string> last;
  for (const auto& url : urls) {
    core::HttpRequest r;
    r.url = url;
    r.headers = {{"Accept", "application/json"}};
    auto x = co_await exchange(client, std::move(r));
    if (x.error && !x.head) {
      last = fmt::format("{}: {}", url, x.error->to_string());
      continue;
    }
    if (x.error)
      co_return std::unexpected(err(
          McpErrorKind::oauth, fmt::format("failed to read OAuth metadata from {}: {}", url, x.error->to_string())));
    if (!ok_status(x.head->status)) {
      last = fmt::format("{} returned {}: {}", url, core::reason_phrase(x.head->status),
                         truncate_for_message(x.body, 400));
      continue;
    }
    co_return OAuthMetadataDocument{url, std::move(x.body)};
  }
  co_return std::unexpected(err(McpErrorKind::oauth, last.value_or("no OAuth metadata URLs to try")));
}

// ---- start ----

McpResult<McpOAuthStart> start_mcp_oauth(McpRegistryPtr registry, McpServerConfig server, McpHeaderList headers,
                                         std::string redirect_uri, bool create) {
  if (auto ok = validate_mcp_server_config(server); !ok) co_return std::unexpected(std::move(ok.error()));
  if (server.transport == McpTransport::stdio)
    co_return std::unexpected(err(McpErrorKind::oauth, "OAuth is only supported for HTTP MCP servers"));
  auto store = registry->secrets();
  if (!store)
    co_return std::unexpected(err(McpErrorKind::secret_store, "secret store unavailable — cannot persist OAuth state"));
  co_await sweep_pending(store);
  auto client = registry->http();

  std::string auth_endpoint, token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> supported_scopes;
  const std::string resource;  // never bound for sign-ins started here
  const bool manual = server.oauth && !trim_unicode_space(server.oauth->auth_url).empty() &&
                      !trim_unicode_space(server.oauth->token_url).empty();
  if (manual) {
    auth_endpoint = std::string(trim_unicode_space(server.oauth->auth_url));
    token_endpoint = std::string(trim_unicode_space(server.oauth->token_url));
    supported_scopes = server.oauth->scopes;
    log::info(kTarget, "[mcp-oauth] manual config for '{}': auth_url={} token_url={} (no resource binding)", server.id,
              mcp_url::for_log(auth_endpoint), mcp_url::for_log(token_endpoint));
  } else {
    log::info(kTarget, "[mcp-oauth] starting discovery for '{}' url={}", server.id, mcp_url::for_log(server.url));
    auto candidates = protected_resource_metadata_urls(server.url);
    if (!candidates) co_return std::unexpected(std::move(candidates.error()));
    auto prm = co_await fetch_oauth_metadata(client, std::move(*candidates));
    if (!prm)
      co_return std::unexpected(
          err(McpErrorKind::oauth, fmt::format("OAuth protected resource discovery failed: {}", prm.error().message)));
    auto prm_json = parse_object(prm->body);
    bool ok = prm_json.has_value();
    std::optional<std::string> prm_resource;
    std::vector<std::string> auth_servers;
    if (ok) {
      prm_resource = opt_string(*prm_json, "resource", ok);
      auth_servers = string_list(*prm_json, "authorization_servers", ok);
    }
    if (!ok)
      co_return std::unexpected(err(McpErrorKind::oauth, fmt::format("invalid OAuth protected resource metadata: {}",
                                                                     prm_json ? "invalid type" : prm_json.error())));
    log::info(kTarget, "[mcp-oauth] protected resource metadata: resource={} auth_servers={}", show(prm_resource),
              fmt::format("{}", auth_servers));
    if (auth_servers.empty())
      co_return std::unexpected(
          err(McpErrorKind::oauth, "OAuth protected resource metadata has no authorization server"));
    const std::string issuer = auth_servers.front();
    auto as_candidates = authorization_server_metadata_urls(issuer, server.url);
    if (!as_candidates) co_return std::unexpected(std::move(as_candidates.error()));
    auto asm_doc = co_await fetch_oauth_metadata(client, std::move(*as_candidates));
    if (!asm_doc)
      co_return std::unexpected(err(McpErrorKind::oauth, fmt::format("OAuth authorization server discovery failed: {}",
                                                                     asm_doc.error().message)));
    auto meta = parse_object(asm_doc->body);
    ok = meta.has_value();
    std::optional<std::string> a, t, named_issuer;
    if (ok) {
      a = opt_string(*meta, "authorization_endpoint", ok);
      t = opt_string(*meta, "token_endpoint", ok);
      registration_endpoint = opt_string(*meta, "registration_endpoint", ok);
      supported_scopes = string_list(*meta, "scopes_supported", ok);
      named_issuer = opt_string(*meta, "issuer", ok);
      if (!a || !t) ok = false;
    }
    if (!ok)
      co_return std::unexpected(
          err(McpErrorKind::oauth, fmt::format("invalid OAuth authorization server metadata: {}",
                                               meta ? "missing or invalid endpoint" : meta.error())));
    // The metadata must be the issuer's own (RFC 8414 section 3.3).
    if (named_issuer != issuer)
      co_return std::unexpected(err(
          McpErrorKind::oauth,
          fmt::format("OAuth issuer mismatch: metadata names {}, expected {}", named_issuer.value_or("none"), issuer)));
    auth_endpoint = *a;
    token_endpoint = *t;
    for (const auto* e : {&auth_endpoint, &token_endpoint})
      if (auto good = check_endpoint(*e); !good) co_return std::unexpected(std::move(good.error()));
    if (registration_endpoint)
      if (auto good = check_endpoint(*registration_endpoint); !good) co_return std::unexpected(std::move(good.error()));
    log::info(
        kTarget, "[mcp-oauth] auth server discovered: auth_endpoint={} token_endpoint={} registration={} resource={}",
        mcp_url::for_log(auth_endpoint), mcp_url::for_log(token_endpoint),
        registration_endpoint ? fmt::format("Some({:?})", mcp_url::for_log(*registration_endpoint)) : "None", "None");
  }

  std::string client_id;
  std::optional<std::string> client_secret;
  if (server.oauth && !trim_unicode_space(server.oauth->client_id).empty()) {
    client_id = std::string(trim_unicode_space(server.oauth->client_id));
  } else {
    if (!registration_endpoint)
      co_return std::unexpected(
          err(McpErrorKind::oauth, "OAuth server does not advertise dynamic client registration"));
    McpJson reg = McpJson::object();
    reg["client_name"] = kMcpClientName;
    reg["grant_types"] = {"authorization_code", "refresh_token"};
    reg["redirect_uris"] = McpJson::array({redirect_uri});
    reg["response_types"] = McpJson::array({"code"});
    reg["token_endpoint_auth_method"] = "none";
    core::HttpRequest r;
    r.method = "POST";
    r.url = *registration_endpoint;
    r.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    r.body = reg.dump();
    auto x = co_await exchange(client, std::move(r));
    if (x.error && !x.head)
      co_return std::unexpected(
          err(McpErrorKind::oauth, fmt::format("OAuth client registration failed: {}", x.error->to_string())));
    if (x.error)
      co_return std::unexpected(
          err(McpErrorKind::oauth,
              fmt::format("failed to read OAuth client registration response: {}", x.error->to_string())));
    if (!ok_status(x.head->status))
      co_return std::unexpected(err(
          McpErrorKind::oauth, fmt::format("OAuth client registration returned {}: {}",
                                           core::reason_phrase(x.head->status), truncate_for_message(x.body, 400))));
    auto body = parse_object(x.body);
    bool ok = body.has_value();
    std::optional<std::string> id;
    if (ok) {
      id = opt_string(*body, "client_id", ok);
      client_secret = opt_string(*body, "client_secret", ok);
      if (!id) ok = false;
    }
    if (!ok)
      co_return std::unexpected(
          err(McpErrorKind::oauth, fmt::format("OAuth client registration returned invalid JSON: {}",
                                               body ? "missing field `client_id`" : body.error())));
    client_id = *id;
  }

  std::vector<std::string> scopes;
  if (server.oauth && !server.oauth->scopes.empty())
    scopes = server.oauth->scopes;
  else if (std::find(supported_scopes.begin(), supported_scopes.end(), "offline_access") != supported_scopes.end())
    scopes = {"offline_access"};

  const std::string state = new_oauth_state();
  const std::string verifier = new_code_verifier();
  if (auto parsed = mcp_url::parse(auth_endpoint); !parsed)
    co_return std::unexpected(err(McpErrorKind::oauth, fmt::format("invalid OAuth auth URL: {}", parsed.error())));
  std::vector<std::pair<std::string, std::string>> params = {{"response_type", "code"},
                                                             {"client_id", client_id},
                                                             {"redirect_uri", redirect_uri},
                                                             {"state", state},
                                                             {"code_challenge", pkce_challenge(verifier)},
                                                             {"code_challenge_method", "S256"}};
  if (!resource.empty()) params.emplace_back("resource", resource);
  if (!scopes.empty()) params.emplace_back("scope", fmt::format("{}", fmt::join(scopes, " ")));
  std::string url = auth_endpoint;
  for (const auto& [k, v] : params) {
    auto next = mcp_url::append_query(url, k + "=" + core::form_encode(v));
    if (!next)
      co_return std::unexpected(err(McpErrorKind::oauth, fmt::format("invalid OAuth auth URL: {}", next.error())));
    url = std::move(*next);
  }

  Pending p;
  p.server_id = server.id;
  p.code_verifier = verifier;
  p.redirect_uri = redirect_uri;
  p.resource = resource;
  p.token_url = token_endpoint;
  p.client_id = client_id;
  p.client_secret = client_secret;
  p.scopes = scopes;
  p.created_at = mcp_unix_now();
  if (create) p.create_config = server;
  p.create_headers = std::move(headers);
  std::string text = pending_json(p);
  vault::Bytes bytes(text.begin(), text.end());
  vault::secure_clear(text.data(), text.size());
  if (auto set = co_await store->set(mcp_pending_key(state), std::move(bytes)); !set)
    co_return std::unexpected(err(McpErrorKind::secret_store, set.error().to_string()));
  co_return McpOAuthStart{std::move(url), state};
}

// ---- completion ----

McpResult<std::string> complete_mcp_oauth(McpRegistryPtr registry, std::string state, std::string code,
                                          std::optional<std::string> expected_server_id) {
  auto store = registry->secrets();
  if (!store)
    co_return std::unexpected(err(McpErrorKind::secret_store, "secret store unavailable — cannot persist OAuth token"));
  const std::string key = mcp_pending_key(state);
  auto raw = co_await store->get(key);
  if (!raw) co_return std::unexpected(err(McpErrorKind::secret_store, raw.error().to_string()));
  if (!*raw) co_return std::unexpected(err(McpErrorKind::oauth, "unknown or expired OAuth state"));
  auto pending = read_pending(vault::as_text(**raw));
  vault::secure_clear((*raw)->data(), (*raw)->size());
  if (!pending) co_return std::unexpected(err(McpErrorKind::secret_store, "failed to deserialize JSON secret"));
  Pending p = std::move(*pending);
  if (mcp_unix_now() - p.created_at > kMcpPendingLifetime) {
    (void)co_await store->erase(key);
    co_return std::unexpected(err(McpErrorKind::oauth, "OAuth state expired; start sign-in again"));
  }
  // A state that belongs to another server is refused before anything is exchanged or stored.
  if (expected_server_id && *expected_server_id != p.server_id) {
    log::warn(kTarget, "[mcp-oauth] callback for '{}' carried a sign-in of '{}'; nothing stored", *expected_server_id,
              p.server_id);
    co_return std::unexpected(err(McpErrorKind::server_mismatch, "callback server mismatch"));
  }
  log::info(kTarget, "[mcp-oauth] exchanging code for token: server={} client_id={} token_url={} resource={}",
            p.server_id, p.client_id, mcp_url::for_log(p.token_url),
            p.resource.empty() ? std::string("None") : p.resource);
  core::HttpRequest r;
  r.method = "POST";
  r.url = p.token_url;
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  std::string body = "grant_type=authorization_code&code=" + core::form_encode(code) +
                     "&redirect_uri=" + core::form_encode(p.redirect_uri) +
                     "&client_id=" + core::form_encode(p.client_id) +
                     "&code_verifier=" + core::form_encode(p.code_verifier);
  if (!p.resource.empty()) body += "&resource=" + core::form_encode(p.resource);
  r.body = std::move(body);
  if (p.client_secret) r.headers.emplace_back("Authorization", basic_auth(p.client_id, *p.client_secret));
  auto x = co_await exchange(registry->http(), std::move(r));
  if (x.error && !x.head)
    co_return std::unexpected(
        err(McpErrorKind::oauth, fmt::format("OAuth token exchange failed: {}", x.error->to_string())));
  if (x.error)
    co_return std::unexpected(
        err(McpErrorKind::oauth, fmt::format("failed to read OAuth token response: {}", x.error->to_string())));
  if (!ok_status(x.head->status)) {
    const std::string status = core::reason_phrase(x.head->status);
    log::error(kTarget, "[mcp-oauth] token exchange failed: server={} status={} body={}", p.server_id, status,
               truncate_for_message(x.body, 400));
    co_return std::unexpected(err(McpErrorKind::oauth, fmt::format("OAuth token endpoint returned {}: {}", status,
                                                                   truncate_for_message(x.body, 400))));
  }
  auto response = read_oauth_token_response(x.body);
  if (!response)
    co_return std::unexpected(
        err(McpErrorKind::oauth, fmt::format("OAuth token endpoint returned invalid JSON: {}", response.error())));
  log::info(kTarget, "[mcp-oauth] token obtained: server={} token_type={} expires_in={} has_refresh={}", p.server_id,
            show(response->token_type),
            response->expires_in ? fmt::format("Some({})", *response->expires_in) : std::string("None"),
            response->refresh_token.has_value());
  McpOAuthToken token =
      build_mcp_oauth_token(*response, std::nullopt, p.token_url, p.client_id, p.resource, p.client_secret);

  std::string probe_url;
  McpHeaderList probe_headers;
  if (p.create_config) {
    probe_url = p.create_config->url;
    probe_headers = p.create_headers;
  } else {
    auto server = co_await get_mcp_server(registry, p.server_id);
    if (!server) co_return std::unexpected(std::move(server.error()));
    if (!*server)
      co_return std::unexpected(err(McpErrorKind::not_found, fmt::format("unknown MCP server: {}", p.server_id)));
    probe_url = (*server)->url;
    probe_headers = co_await mcp_header_values(registry, p.server_id);
  }
  set_bearer_header(probe_headers, token.access_token);
  auto probe = co_await list_tools_http(registry->http(), probe_url, probe_headers);
  if (!probe)
    log::warn(kTarget, "[mcp-oauth] post-auth probe failed for '{}' (token saved anyway): {}", p.server_id,
              probe.error().message);
  else
    log::info(kTarget, "[mcp-oauth] post-auth probe succeeded for '{}'", p.server_id);

  if (auto saved = co_await save_mcp_oauth_token(registry, p.server_id, token); !saved)
    co_return std::unexpected(std::move(saved.error()));

  if (p.create_config) {
    McpServerConfig cfg = std::move(*p.create_config);
    cfg.auth_mode = McpAuthMode::o_auth;
    cfg.enabled = true;
    auto up = co_await upsert_mcp_server(registry, std::move(cfg), std::move(p.create_headers));
    if (!up) co_return std::unexpected(std::move(up.error()));
  } else {
    const std::string id = p.server_id;
    McpServersChange mark = [&id](std::vector<McpServerConfig>& servers) -> std::expected<bool, McpError> {
      for (auto& s : servers)
        if (s.id == id) {
          s.auth_mode = McpAuthMode::o_auth;
          return true;
        }
      return false;
    };
    if (auto marked = co_await update_mcp_servers(registry, std::move(mark)); !marked)
      co_return std::unexpected(std::move(marked.error()));
  }
  (void)co_await store->erase(key);
  co_return p.server_id;
}

}  // namespace vistrel::connect
