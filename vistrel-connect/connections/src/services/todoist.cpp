// The credential test of todoist.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_todoist(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request =
      get_request(https_url(hosts::todoist_api, "/api/v1/projects"), {{"Authorization", bearer_value(*token)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The answer is read as a list of projects: anything else does not decode.
  if (!body->is_array()) {
    co_return std::unexpected(integration_error(IntegrationErrorKind::decode, "error decoding response body"));
  }
  co_return fmt::format("authenticated \u2014 {} projects found", body->size());
}

}  // namespace vistrel::connect::services
