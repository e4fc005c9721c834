// The credential test of hubspot.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_hubspot(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request = get_request(https_url(hosts::hubspot_api, "/crm/v3/objects/contacts?limit=1"),
                             {{"Authorization", bearer_value(*token)}});
  auto sent = co_await send_status_first(std::move(client), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string("connected to HubSpot");
}

}  // namespace vistrel::connect::services
