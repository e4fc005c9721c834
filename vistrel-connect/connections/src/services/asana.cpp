// The credential test of asana.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_asana(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto raw = required_credential(credentials, "api_token");
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  const std::string token = trim_text(*raw);
  auto request =
      get_request(https_url(hosts::asana_app, "/api/1.0/users/me"), {{"Authorization", bearer_value(token)}});
  auto reply = co_await send_body_first(std::move(client), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!is_success_status(reply->status)) {
    const std::string message = text_or(first_error_message(reply->body), "unknown error");
    co_return std::unexpected(integration_error(
        IntegrationErrorKind::service, fmt::format("Asana API error ({}): {}", status_text(reply->status), message)));
  }
  co_return fmt::format("connected as {}", text_or(json_at(reply->body, {"data", "name"}), "unknown"));
}

}  // namespace vistrel::connect::services
