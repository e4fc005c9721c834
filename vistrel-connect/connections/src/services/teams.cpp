// The credential test of teams.
#include <fmt/format.h>

#include "vistrel/connect/oauth/tokens.hpp"
#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_teams(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  std::string id = "teams";
  auto token = co_await get_valid_oauth_token(client, std::move(id), std::move(secret_store), std::nullopt);
  if (token) {
    auto request = get_request(https_url(hosts::microsoft_graph, "/v1.0/me/joinedTeams"),
                               {{"Authorization", bearer_value(*token)}});
    auto body = co_await send_status_first_json(std::move(client), std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return fmt::format("connected via OAuth \u2014 {} team(s) found", count_of(json_at(*body, {"value"})));
  }
  // Webhook mode: the address is the user's, so only http and https are accepted.
  auto url = web_url_credential(credentials, "webhook_url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  const json body{{"text", "vistrel connected"}};
  auto sent = co_await post_json_status_first(std::move(client), std::move(*url), Headers(), body);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string("test message delivered to Teams channel via webhook");
}

}  // namespace vistrel::connect::services
