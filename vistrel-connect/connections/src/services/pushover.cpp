// The credential test of pushover.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_pushover(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto user = required_credential(credentials, "user_key");
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto request =
      form_post(https_url(hosts::pushover_api, "/1/users/validate.json"), {}, {{"token", *token}, {"user", *user}});
  auto sent = co_await send_status_first(std::move(client), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string("connected");
}

}  // namespace vistrel::connect::services
