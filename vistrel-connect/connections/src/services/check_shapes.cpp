#include "services/check_shapes.hpp"

#include <fmt/format.h>

#include "vistrel/connect/oauth/tokens.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

std::string https_url(std::string_view host, std::string_view path) { return fmt::format("https://{}{}", host, path); }

core::HttpRequest get_request(std::string url, Headers headers) {
  core::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

namespace {

core::HttpRequest post_request(std::string url, Headers headers, std::string_view content_type, std::string body) {
  auto request = get_request(std::move(url), std::move(headers));
  request.method = "POST";
  request.headers.emplace_back("Content-Type", std::string(content_type));
  request.body = std::move(body);
  return request;
}

}  // namespace

core::HttpRequest json_post(std::string url, Headers headers, const json& body) {
  return post_request(std::move(url), std::move(headers), "application/json", json_body(body));
}

core::HttpRequest form_post(std::string url, Headers headers,
                            const std::vector<std::pair<std::string, std::string>>& form) {
  return post_request(std::move(url), std::move(headers), "application/x-www-form-urlencoded", form_encode(form));
}

boost::asio::awaitable<Checked<void>> send_status_first(HttpClientPtr client, core::HttpRequest request) {
  auto reply = co_await send_request(std::move(client), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto failed = status_error(reply->status)) co_return std::unexpected(std::move(*failed));
  co_return Checked<void>{};
}

boost::asio::awaitable<Checked<json>> send_status_first_json(HttpClientPtr client, core::HttpRequest request) {
  auto reply = co_await send_request(std::move(client), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto failed = status_error(reply->status)) co_return std::unexpected(std::move(*failed));
  co_return read_json_body(*reply);
}

boost::asio::awaitable<Checked<JsonReply>> send_body_first(HttpClientPtr client, core::HttpRequest request) {
  auto reply = co_await send_request(std::move(client), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto body = read_json_body(*reply);
  if (!body) co_return std::unexpected(std::move(body.error()));
  JsonReply out;
  out.status = reply->status;
  out.body = std::move(*body);
  co_return out;
}

boost::asio::awaitable<Checked<json>> send_split(HttpClientPtr client, core::HttpRequest request,
                                                 UnreadableSuccess unreadable, std::string failure) {
  auto reply = co_await send_request(std::move(client), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status)) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::status,
                          fmt::format(fmt::runtime(failure), status_text(reply->status), read_text_body(*reply))));
  }
  if (unreadable == UnreadableSuccess::as_error) co_return read_json_body(*reply);
  auto body = try_json_body(*reply);
  co_return body ? std::move(*body) : json();
}

boost::asio::awaitable<Checked<std::string>> oauth_access_token(HttpClientPtr client, SecretStorePtr store,
                                                                std::string integration_id, TokenRead how,
                                                                std::string not_connected) {
  std::optional<std::string> token;
  if (how == TokenRead::refresh_if_needed) {
    token =
        co_await get_valid_oauth_token(std::move(client), std::move(integration_id), std::move(store), std::nullopt);
  } else {
    token = co_await read_oauth_access_token(std::move(integration_id), std::move(store), std::nullopt);
  }
  if (!token)
    co_return std::unexpected(integration_error(IntegrationErrorKind::not_connected, std::move(not_connected)));
  co_return std::move(*token);
}

boost::asio::awaitable<TestResult> run_account_check(HttpClientPtr client, SecretStorePtr store, AccountCheck check) {
  auto token = co_await oauth_access_token(client, std::move(store), check.integration_id, check.how,
                                           std::move(check.not_connected));
  if (!token) co_return std::unexpected(std::move(token.error()));
  Headers headers{{"Authorization", bearer_value(*token)}};
  for (auto& h : check.extra) headers.push_back(std::move(h));
  auto request = get_request(std::move(check.url), std::move(headers));
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return check.result(*body);
}

const json* first_error_message(const json& body) {
  const json* first = json_first(json_at(body, {"errors"}));
  return first ? json_at(*first, {"message"}) : nullptr;
}

std::string first_text(std::initializer_list<const json*> candidates, std::string_view fallback) {
  for (const json* c : candidates) {
    if (c && c->is_string()) return c->get<std::string>();
  }
  return std::string(fallback);
}

boost::asio::awaitable<Checked<void>> post_json_status_first(HttpClientPtr client, std::string url, Headers headers,
                                                             const json& body) {
  auto request = json_post(std::move(url), std::move(headers), body);
  co_return co_await send_status_first(std::move(client), std::move(request));
}

}  // namespace vistrel::connect::services
