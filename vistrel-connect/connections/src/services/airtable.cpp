// The credential test of airtable.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_airtable(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request =
      get_request(https_url(hosts::airtable_api, "/v0/meta/bases"), {{"Authorization", bearer_value(*token)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected, {} bases found", count_of(json_at(*body, {"bases"})));
}

}  // namespace vistrel::connect::services
