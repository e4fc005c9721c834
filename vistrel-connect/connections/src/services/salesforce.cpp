// The credential test of salesforce.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_salesforce(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto instance = web_url_credential(credentials, "instance_url");
  if (!instance) co_return std::unexpected(std::move(instance.error()));
  auto token = required_credential(credentials, "access_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request = get_request(strip_trailing_slashes(*instance) + "/services/data/v61.0/sobjects",
                             {{"Authorization", bearer_value(*token)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected \u2014 {} objects available", count_of(json_at(*body, {"sobjects"})));
}

}  // namespace vistrel::connect::services
