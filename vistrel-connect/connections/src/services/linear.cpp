// The credential test of linear.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_linear(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto raw = required_credential(credentials, "api_key");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  const std::string key = trim_text(*raw);
  auto request = json_post(https_url(hosts::linear_api, "/graphql"), {{"Authorization", key}},
                           json{{"query", "{ viewer { id name email } }"}});
  auto reply = co_await send_body_first(std::move(client), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const json& body = reply->body;
  if (!is_success_status(reply->status)) {
    const std::string message = first_text({json_at(body, {"error"}), first_error_message(body)}, "unknown error");
    co_return std::unexpected(integration_error(
        IntegrationErrorKind::service, fmt::format("Linear API error ({}): {}", status_text(reply->status), message)));
  }
  // Any "errors" member fails the answer, null included.
  if (json_at(body, {"errors"})) {
    co_return std::unexpected(integration_error(
        IntegrationErrorKind::service, "Linear GraphQL error: " + text_or(first_error_message(body), "GraphQL error")));
  }
  co_return fmt::format("connected as {}", text_or(json_at(body, {"data", "viewer", "name"}), "unknown"));
}

}  // namespace vistrel::connect::services
