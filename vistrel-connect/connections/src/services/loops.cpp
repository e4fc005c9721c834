// The credential test of loops.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_loops(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto request = get_request(https_url(hosts::loops_app, "/api/v1/api-key"), {{"Authorization", bearer_value(*key)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  const json* success = json_at(*body, {"success"});
  if (!success || !success->is_boolean() || !success->get<bool>()) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::service, "loops api rejected key: " + json_body(*body)));
  }
  co_return fmt::format("connected to Loops ({})", text_or(json_at(*body, {"teamName"}), "unknown team"));
}

}  // namespace vistrel::connect::services
