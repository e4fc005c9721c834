// The credential test of zendesk.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_zendesk(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto sub = host_credential(credentials, "subdomain");
  if (!sub) co_return std::unexpected(std::move(sub.error()));
  auto email = required_credential(credentials, "email");
  if (!email) co_return std::unexpected(std::move(email.error()));
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request = get_request(https_url(fmt::format("{}.{}", *sub, hosts::zendesk_domain), "/api/v2/users/me.json"),
                             {{"Authorization", basic_value(*email + "/token", *token)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected as {}", text_or(json_at(*body, {"user", "name"}), "unknown"));
}

}  // namespace vistrel::connect::services
