// The credential test of trello.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_trello(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request =
      get_request(https_url(hosts::trello_api, "/1/members/me?" + form_encode({{"key", *key}, {"token", *token}})), {});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected as {}", text_or(json_at(*body, {"fullName"}), "unknown"));
}

}  // namespace vistrel::connect::services
