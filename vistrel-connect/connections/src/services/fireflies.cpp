// The credential test of fireflies.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_fireflies(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto request = json_post(https_url(hosts::fireflies_api, "/graphql"), {{"Authorization", bearer_value(*key)}},
                           json{{"query", "{ user { email name } }"}});
  std::string failure = "fireflies returned {}: {}";
  auto body =
      co_await send_split(std::move(client), std::move(request), UnreadableSuccess::as_error, std::move(failure));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // GraphQL reports failures inside a 200: only a first error with a text message counts.
  if (const json* first = json_first(json_at(*body, {"errors"}))) {
    if (const json* message = json_at(*first, {"message"}); message && message->is_string()) {
      co_return std::unexpected(
          integration_error(IntegrationErrorKind::service, "fireflies graphql error: " + message->get<std::string>()));
    }
  }
  const std::string email = text_or(json_at(*body, {"data", "user", "email"}), "");
  const std::string name = text_or(json_at(*body, {"data", "user", "name"}), "authenticated");
  if (email.empty()) co_return fmt::format("connected \u2014 {}", name);
  co_return fmt::format("connected \u2014 {} ({})", name, email);
}

}  // namespace vistrel::connect::services
