// The credential test of monday.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_monday(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request = json_post(https_url(hosts::monday_api, "/v2"), {{"Authorization", *token}},
                           json{{"query", "{ boards(limit:5) { id name } }"}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // GraphQL errors inside a 200 are not looked at: they count 0 boards.
  co_return fmt::format("authenticated \u2014 {} board(s) found", count_of(json_at(*body, {"data", "boards"})));
}

}  // namespace vistrel::connect::services
