// The credential test of toggl.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_toggl(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  // Toggl's documented form: the token as user name, the literal "api_token" as password.
  auto request =
      get_request(https_url(hosts::toggl_api, "/api/v9/me"), {{"Authorization", basic_value(*token, "api_token")}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected as {}", text_or(json_at(*body, {"fullname"}), "unknown"));
}

}  // namespace vistrel::connect::services
