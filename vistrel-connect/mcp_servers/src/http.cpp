// The HTTP transport: one POST per message, answered with JSON or an event stream.
#include <fmt/format.h>

#include "vistrel/connect/mcp/client.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/uuid.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

#include "common.hpp"
#include "url.hpp"

namespace vistrel::connect {

using detail::err;
using detail::jsonrpc_message;

namespace {

constexpr std::string_view kTarget = "vistrel_connect::mcp";

// Visible ASCII and tabs only, else empty.
std::optional<std::string> visible(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  for (char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string(*v);
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The first body line that is not blank starts an event stream.
bool looks_like_sse(std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? body.npos : nl - pos);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos)
      return line.starts_with("event:") || line.starts_with("data:");
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

// The answer among the complete lines of an event stream, if one came.
std::optional<McpJson> sse_answer(std::string_view body, bool complete_only, const std::string& id) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto nl = body.find('\n', pos);
    if (nl == std::string_view::npos && complete_only) break;
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? body.npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!line.starts_with("data:")) continue;
    std::string payload = trim(line.substr(5));
    if (payload.empty()) continue;
    auto v = McpJson::parse(payload, nullptr, false);
    if (v.is_discarded()) continue;
    if (v.is_object() && v.contains("method")) continue;
    if (v.is_object() && v.contains("id") && v["id"].is_string() && v["id"].get<std::string>() != id)
      log::debug(kTarget, "[mcp] SSE response id mismatch: expected {}, got {}", id, v["id"].get<std::string>());
    return v;
  }
  return std::nullopt;
}

std::expected<McpHttpAnswer, McpError> answer_of(McpJson v, std::optional<std::string> session) {
  if (v.is_object() && v.contains("error")) {
    const auto& e = v["error"];
    std::string text = "MCP error with no message";
    if (e.is_object() && e.contains("message") && e["message"].is_string()) text = e["message"].get<std::string>();
    return std::unexpected(err(McpErrorKind::protocol, fmt::format("MCP error: {}", text)));
  }
  if (v.is_object() && v.contains("result")) return McpHttpAnswer{std::move(v["result"]), std::move(session)};
  return std::unexpected(err(McpErrorKind::protocol, "MCP response missing `result` field"));
}

core::HttpRequest post(std::string url, const McpJson& body, const McpHeaderList& headers,
                       std::optional<std::chrono::milliseconds> limit) {
  core::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  for (const auto& h : headers)
    if (!h.name.empty()) r.headers.emplace_back(h.name, h.value);
  r.body = body.dump(-1, ' ', false, McpJson::error_handler_t::replace);
  if (limit) r.timeout = *limit;  // zero would mean the client's default
  if (limit && limit->count() == 0) r.timeout = std::chrono::milliseconds(1);
  return r;
}

}  // namespace

std::string mcp_url_for_log(std::string_view url) { return mcp_url::for_log(url); }

McpHeaderList headers_with_session(const McpHeaderList& headers, const std::optional<std::string>& session_id) {
  McpHeaderList out = headers;
  if (session_id) out.push_back({"Mcp-Session-Id", *session_id});
  return out;
}

std::expected<McpHttpAnswer, McpError> http_mcp_request_blocking(core::HttpClient& client, const std::string& url,
                                                                 const std::string& method, McpJson params,
                                                                 const McpHeaderList& headers,
                                                                 std::optional<std::chrono::milliseconds> limit) {
  const std::string id = core::random_uuid_v4();
  // Header bytes go on the wire as they are: a CR, LF or NUL is refused before anything is sent.
  if (auto bad = validate_outgoing_headers(headers))
    return std::unexpected(err(McpErrorKind::unreachable, fmt::format("MCP server unreachable: {}", *bad)));
  const core::HttpRequest request = post(url, jsonrpc_message(id, method, std::move(params)), headers, limit);

  // The reply streams in; an event stream ends as soon as the answer has arrived (a server may
  // keep it open for later messages).
  std::optional<core::HttpResponseHead> head;
  std::string body;
  bool sse = false;
  std::optional<McpJson> early;
  core::HttpBodySink sink;
  sink.on_head = [&](const core::HttpResponseHead& h) {
    head = h;
    auto ct = visible(h.header("content-type"));
    sse = ct && ct->find("event-stream") != std::string::npos;
    return true;
  };
  sink.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    if (sse && head && head->status >= 200 && head->status < 300) {
      if (auto a = sse_answer(body, true, id)) {
        early = std::move(a);
        return false;
      }
    }
    return true;
  };
  auto sent = client.send_streamed(request, sink);
  if (!sent && !(early && sent.error().kind == core::HttpClientErrorKind::aborted)) {
    if (!head)
      return std::unexpected(
          err(McpErrorKind::unreachable, fmt::format("MCP server unreachable: {}", sent.error().to_string())));
    return std::unexpected(
        err(McpErrorKind::unreachable, fmt::format("failed to read MCP response body: {}", sent.error().to_string())));
  }
  const long status = head ? head->status : 0;
  std::optional<std::string> session = head ? visible(head->header("mcp-session-id")) : std::nullopt;
  std::string content_type = head ? visible(head->header("content-type")).value_or("") : std::string();

  if (status < 200 || status > 299) {
    bool has_auth = std::any_of(headers.begin(), headers.end(),
                                [](const McpHeader& h) { return detail::iequals_ascii(h.name, "authorization"); });
    log::info(kTarget, "[mcp] {} {} → {} has_auth_header={} body={}", method, mcp_url_for_log(url),
              core::reason_phrase(status), has_auth, truncate_for_message(body, 200));
    return std::unexpected(
        err(McpErrorKind::protocol,
            fmt::format("MCP server returned {}: {}", core::reason_phrase(status), truncate_for_message(body, 400))));
  }
  if (early) return answer_of(std::move(*early), std::move(session));
  if (content_type.find("event-stream") != std::string::npos || looks_like_sse(body)) {
    auto a = sse_answer(body, false, id);
    if (!a) return std::unexpected(err(McpErrorKind::protocol, "MCP SSE response had no data lines"));
    return answer_of(std::move(*a), std::move(session));
  }
  McpJson v;
  try {
    v = McpJson::parse(body);
  } catch (const McpJson::parse_error& e) {
    return std::unexpected(err(McpErrorKind::protocol, fmt::format("MCP server returned non-JSON body ({}): {}",
                                                                   e.what(), truncate_for_message(body, 200))));
  }
  if (!(v.is_object() && v.contains("id") && v["id"].is_string() && v["id"].get<std::string>() == id)) {
    std::string got = v.is_object() && v.contains("id") ? v["id"].dump() : std::string("None");
    log::warn(kTarget, "[mcp] response id mismatch: expected {}, got {}", id, got);
  }
  return answer_of(std::move(v), std::move(session));
}

void http_mcp_notify_blocking(core::HttpClient& client, const std::string& url, const std::string& method,
                              McpJson params, const McpHeaderList& headers) {
  if (auto bad = validate_outgoing_headers(headers)) {
    log::debug(kTarget, "[mcp] notification '{}' send failed (non-fatal): {}", method, *bad);
    return;
  }
  const core::HttpRequest request =
      post(url, jsonrpc_message(nullptr, method, std::move(params)), headers, mcp_limits().notify);
  auto sent = client.send(request);
  if (!sent)
    log::debug(kTarget, "[mcp] notification '{}' send failed (non-fatal): {}", method, sent.error().to_string());
}

McpResult<McpHttpAnswer> http_mcp_request(std::shared_ptr<core::HttpClient> client, std::string url, std::string method,
                                          McpJson params, McpHeaderList headers,
                                          std::optional<std::chrono::milliseconds> limit) {
  auto job = [&] { return http_mcp_request_blocking(*client, url, method, std::move(params), headers, limit); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

boost::asio::awaitable<void> http_mcp_notify(std::shared_ptr<core::HttpClient> client, std::string url,
                                             std::string method, McpJson params, McpHeaderList headers) {
  auto job = [&] { http_mcp_notify_blocking(*client, url, method, std::move(params), headers); };
  co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace vistrel::connect
