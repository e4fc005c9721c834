#include <fmt/format.h>

#include "vistrel/connect/mcp/client.hpp"
#include "vistrel/connect/mcp/oauth.hpp"
#include "vistrel/connect/mcp/registry.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/engine/api/mcp_bodies.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/mcp_servers_api/mcp_servers_api.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/secrets/secret_store.hpp"

namespace vistrel::engine {

std::size_t McpLiveServers::stop_stdio_servers() { return registry_ ? registry_->stop_stdio_servers() : 0; }

namespace mcp_servers_api {

namespace {

using server::Request;
using server::Response;
using awaitable_response = boost::asio::awaitable<Response>;
using connect::McpHeaderList;
using connect::McpServerConfig;

constexpr std::string_view kTarget = "vistrel_engine::mcp_servers_api";

std::shared_ptr<connect::McpRegistry> registry_of(const Request& req) {
  auto st = req.state<server::McpServersApiState>();
  if (!st || !st->live_servers) return nullptr;
  return st->live_servers->registry();
}

Response unavailable() { return api::error_json_with_status(503, "MCP servers are not available"); }

std::string path_id(const Request& req) { return std::string(req.param("id").value_or("")); }

// {"data": <text>}, the inner text written as it is (records keep their member order, tool
// results come back as the server sent them).
Response data_response(std::string_view inner) {
  std::string out;
  out.reserve(inner.size() + 10);
  out += R"({"data":)";
  out += inner;
  out += '}';
  return Response::json(200, std::move(out));
}

std::string view_of(const McpServerConfig& s) {
  std::string text;
  api::write_json(text, s, api::SecretForm::masked);
  return text;
}

std::string tools_json(const std::vector<connect::McpTool>& tools, bool with_count) {
  connect::McpJson o = connect::McpJson::object();
  if (with_count) o["count"] = tools.size();
  connect::McpJson arr = connect::McpJson::array();
  for (const auto& t : tools) arr.push_back(connect::mcp_tool_json(t));
  o["tools"] = std::move(arr);
  return o.dump(-1, ' ', false, connect::McpJson::error_handler_t::replace);
}

std::string trimmed(std::string_view s) { return std::string(connect::trim_unicode_space(s)); }

// Deletes one secret; a failure is logged and reported (the caller answers 500).
boost::asio::awaitable<std::optional<std::string>> delete_secret(const std::shared_ptr<secrets::SecretStore>& store,
                                                                 std::string key, std::string_view id) {
  auto erased = co_await store->erase(key);
  if (erased) co_return std::nullopt;
  log::error(kTarget, "[mcp] failed to delete a secret of MCP server '{}': {}", id, erased.error().to_string());
  co_return erased.error().to_string();
}

// ---- handlers ----

awaitable_response list_servers(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  auto servers = co_await connect::load_mcp_servers(reg->data_dir());
  if (!servers) co_return api::error_json_500(servers.error().message);
  std::string arr = "[";
  for (std::size_t i = 0; i < servers->size(); ++i) {
    if (i) arr += ',';
    arr += view_of((*servers)[i]);
  }
  arr += ']';
  co_return data_response(arr);
}

awaitable_response get_server(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  const std::string id = path_id(req);
  auto server = co_await connect::get_mcp_server(reg, id);
  if (!server) co_return api::error_json_500(server.error().message);
  if (!*server) co_return api::error_json_with_status(404, fmt::format("unknown MCP server: {}", id));
  co_return data_response(view_of(**server));
}

awaitable_response upsert_server(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  auto body = co_await api::read_json_body<api::UpsertBody>(req);
  if (!body) co_return body.error().into_response();
  const std::string id = trimmed(path_id(req));
  if (id.empty()) co_return api::error_json_400("server id must not be empty");
  const std::string name = trimmed(body->name);
  if (name.empty()) co_return api::error_json_400("name must not be empty");
  const bool stdio = body->transport && *body->transport == "stdio";
  const std::string command = trimmed(body->command.value_or(""));
  const std::string url = trimmed(body->url);
  if (stdio && command.empty()) co_return api::error_json_400("command must not be empty for stdio transport");
  if (!stdio && url.empty()) co_return api::error_json_400("url must not be empty for HTTP transport");
  auto existing = co_await connect::get_mcp_server(reg, id);
  if (!existing) co_return api::error_json_500(existing.error().message);

  McpServerConfig config;
  config.id = id;
  config.name = name;
  config.enabled = body->enabled;
  config.created_at = *existing ? (*existing)->created_at : connect::mcp_unix_now();
  McpHeaderList headers;
  if (stdio) {
    config.transport = connect::McpTransport::stdio;
    config.command = command;
    config.args = body->args;
    config.env = body->env;
    // Views show env values masked; a mask sent back keeps the stored value.
    if (config.env && *existing && (*existing)->env)
      for (auto& [k, v] : *config.env)
        if (v == api::kMaskedSecret)
          if (auto it = (*existing)->env->find(k); it != (*existing)->env->end()) v = it->second;
  } else {
    config.transport = connect::McpTransport::http;
    config.url = url;
    McpHeaderList sent = connect::trim_header_names(std::move(body->headers));
    if (auto bad = connect::validate_outgoing_headers(sent)) co_return api::error_json_400(*bad);
    for (const auto& h : sent) config.header_names.push_back(h.name);
    std::map<std::string, std::string> previous;
    for (auto& h : co_await connect::mcp_header_values(reg, id)) previous[h.name] = std::move(h.value);
    for (auto& h : sent)
      if (auto keep = connect::merge_header_update(previous, std::move(h))) headers.push_back(std::move(*keep));
    if (*existing) {
      config.auth_mode = (*existing)->auth_mode;
      config.oauth = (*existing)->oauth;
    }
  }
  auto saved = co_await connect::upsert_mcp_server(reg, std::move(config), std::move(headers));
  if (!saved) co_return api::error_json_400(saved.error().message);
  co_return data_response(view_of(*saved));
}

awaitable_response delete_server(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  const std::string id = path_id(req);
  connect::McpServersChange remove =
      [&id](std::vector<McpServerConfig>& servers) -> std::expected<bool, connect::McpError> {
    return std::erase_if(servers, [&id](const McpServerConfig& s) { return s.id == id; }) > 0;
  };
  if (auto done = co_await connect::update_mcp_servers(reg, std::move(remove)); !done)
    co_return api::error_json_500(done.error().message);
  if (auto store = reg->secrets()) {
    auto a = co_await delete_secret(store, connect::mcp_headers_key(id), id);
    auto b = co_await delete_secret(store, connect::mcp_token_key(id), id);
    if (a) co_return api::error_json_500(*a);
    if (b) co_return api::error_json_500(*b);
  }
  co_return Response::json(200, R"({"success":true})");
}

awaitable_response test_config(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  auto body = co_await api::read_json_body<api::ProbeBody>(req);
  if (!body) co_return body.error().into_response();
  std::expected<std::vector<connect::McpTool>, connect::McpError> tools;
  if (body->transport && *body->transport == "stdio") {
    if (trimmed(body->command).empty()) co_return api::error_json_502("stdio MCP server requires a non-empty command");
    tools = co_await connect::list_tools_stdio(body->command, body->args, body->env.value_or(connect::McpEnv{}), reg);
  } else {
    if (auto ok = connect::validate_mcp_http_url(body->url); !ok) co_return api::error_json_502(ok.error().message);
    tools = co_await connect::list_tools_http(reg->http(), body->url, body->headers);
  }
  if (!tools) co_return api::error_json_502(tools.error().message);
  co_return data_response(tools_json(*tools, true));
}

boost::asio::awaitable<Response> list_tools_of(Request req, bool with_count) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  auto tools = co_await connect::list_mcp_server_tools(reg, path_id(req));
  if (!tools) co_return api::error_json_502(tools.error().message);
  co_return data_response(tools_json(*tools, with_count));
}

awaitable_response test_server(Request req) { co_return co_await list_tools_of(std::move(req), true); }
awaitable_response list_tools(Request req) { co_return co_await list_tools_of(std::move(req), false); }

awaitable_response call_tool(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  auto body = co_await api::read_json_body<api::CallBody>(req);
  if (!body) co_return body.error().into_response();
  auto result = co_await connect::call_mcp_server_tool(reg, path_id(req), body->tool, std::move(body->arguments));
  if (!result) co_return api::error_json_502(result.error().message);
  co_return data_response(result->dump(-1, ' ', false, connect::McpJson::error_handler_t::replace));
}

awaitable_response oauth_start(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  auto body = co_await api::read_json_body<api::OAuthStartBody>(req);
  if (!body) co_return body.error().into_response();
  const std::string id = path_id(req);
  // The callback of this engine, on the port this request came in on.
  const std::string redirect = body->redirect_uri ? *body->redirect_uri : default_redirect_uri(id, req.local.port);
  const std::string url = trimmed(body->url.value_or(""));
  std::expected<connect::McpOAuthStart, connect::McpError> started;
  if (!url.empty()) {
    const std::string name = trimmed(body->name.value_or(""));
    if (name.empty()) co_return api::error_json_400("name must not be empty");
    McpHeaderList headers = connect::trim_header_names(std::move(body->headers));
    if (auto bad = connect::validate_outgoing_headers(headers)) co_return api::error_json_400(*bad);
    McpServerConfig config;
    config.id = id;
    config.name = name;
    config.url = url;
    for (const auto& h : headers) config.header_names.push_back(h.name);
    config.enabled = body->enabled;
    config.created_at = connect::mcp_unix_now();
    started = co_await connect::start_mcp_oauth(reg, std::move(config), std::move(headers), redirect, true);
  } else {
    auto server = co_await connect::get_mcp_server(reg, id);
    if (!server) co_return api::error_json_400(server.error().message);
    if (!*server) co_return api::error_json_400(fmt::format("unknown MCP server: {}", id));
    started = co_await connect::start_mcp_oauth(reg, std::move(**server), {}, redirect, false);
  }
  if (!started) co_return api::error_json_400(started.error().message);
  connect::McpJson o = connect::McpJson::object();
  o["auth_url"] = started->auth_url;
  o["state"] = started->state;
  co_return data_response(o.dump());
}

awaitable_response oauth_callback(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  auto query = api::read_query_map(req.query ? std::optional<std::string_view>(*req.query) : std::nullopt);
  if (auto e = query.find("error"); e != query.end())
    co_return mcp_oauth_result_page(400, fmt::format("vistrel MCP OAuth failed: {}", e->second));
  auto state = query.find("state");
  if (state == query.end()) co_return mcp_oauth_result_page(400, "vistrel MCP OAuth failed: missing state");
  auto code = query.find("code");
  if (code == query.end()) co_return mcp_oauth_result_page(400, "vistrel MCP OAuth failed: missing code");
  auto done = co_await connect::complete_mcp_oauth(reg, state->second, code->second, path_id(req));
  if (!done) co_return mcp_oauth_result_page(400, fmt::format("vistrel MCP OAuth failed: {}", done.error().message));
  co_return mcp_oauth_result_page(200, "vistrel MCP OAuth connected. You can close this tab.");
}

awaitable_response oauth_status(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  auto token = co_await connect::load_mcp_oauth_token(reg, path_id(req));
  if (!token) co_return api::error_json_400(token.error().message);
  connect::McpJson o = connect::McpJson::object();
  o["connected"] = token->has_value();
  if (*token && (*token)->expires_at) o["expires_at"] = *(*token)->expires_at;
  o["has_refresh_token"] = *token && (*token)->refresh_token.has_value();
  co_return data_response(o.dump());
}

awaitable_response oauth_disconnect(Request req) {
  auto reg = registry_of(req);
  if (!reg) co_return unavailable();
  const std::string id = path_id(req);
  std::optional<std::string> failed;
  if (auto store = reg->secrets()) failed = co_await delete_secret(store, connect::mcp_token_key(id), id);
  connect::McpServersChange back =
      [&id](std::vector<McpServerConfig>& servers) -> std::expected<bool, connect::McpError> {
    for (auto& s : servers)
      if (s.id == id) {
        s.auth_mode = connect::McpAuthMode::headers;
        return true;
      }
    return false;
  };
  if (auto done = co_await connect::update_mcp_servers(reg, std::move(back)); !done)
    co_return api::error_json_400(done.error().message);
  if (failed) co_return api::error_json_500(*failed);
  co_return Response::json(200, R"({"success":true})");
}

}  // namespace

std::shared_ptr<McpLiveServers> make_live_servers(const server::McpServersApiState& state) {
  connect::McpRegistry::Options o;
  o.data_dir = state.data_dir;
  o.save_lock = state.servers_file_lock;
  core::HttpClientOptions client;
  client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(state.http_request_timeout);
  o.http = core::curl_http_client(std::move(client));
  if (auto slot = state.secret_store) o.secrets = [slot] { return slot->load(); };
  return std::make_shared<McpLiveServers>(std::make_shared<connect::McpRegistry>(std::move(o)));
}

std::string default_redirect_uri(std::string_view id, std::uint16_t port) {
  std::string escaped;
  for (unsigned char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      escaped += static_cast<char>(c);
    else
      escaped += fmt::format("%{:02X}", c);
  }
  return fmt::format("http://localhost:{}/mcp-servers/{}/oauth/callback", port, escaped);
}

Response mcp_oauth_result_page(std::uint16_t status, std::string_view message) {
  std::string escaped;
  for (char c : message) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return Response::bytes_with(
      status, "text/html; charset=utf-8",
      fmt::format("<!doctype html><html><head><title>vistrel MCP OAuth</title></head><body><p>{}</p></body></html>",
                  escaped));
}

void add_mcp_handlers(server::HandlerRegistry& handlers) {
  handlers.add("list_mcp_servers_handler", list_servers);
  handlers.add("test_mcp_server_config_handler", test_config);
  handlers.add("test_mcp_server_handler", test_server);
  handlers.add("list_mcp_server_tools_handler", list_tools);
  handlers.add("call_mcp_server_tool_handler", call_tool);
  handlers.add("mcp_oauth_status_handler", oauth_status);
  handlers.add("mcp_oauth_start_handler", oauth_start);
  handlers.add("mcp_oauth_callback_handler", oauth_callback);
  handlers.add("mcp_oauth_disconnect_handler", oauth_disconnect);
  handlers.add("get_mcp_server_handler", get_server);
  handlers.add("upsert_mcp_server_handler", upsert_server);
  handlers.add("delete_mcp_server_handler", delete_server);
}

}  // namespace mcp_servers_api
}  // namespace vistrel::engine
