// The credential test of pipedrive.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_pipedrive(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto domain = host_credential(credentials, "domain");
  if (!domain) co_return std::unexpected(std::move(domain.error()));
  // Encoded, so an "&" or "#" in the token cannot cut the query short.
  auto request = get_request(https_url(fmt::format("{}.{}", *domain, hosts::pipedrive_domain),
                                       "/api/v1/users/me?api_token=" + encode_query_value(*token)),
                             {});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected as {}", text_or(json_at(*body, {"data", "name"}), "unknown"));
}

}  // namespace vistrel::connect::services
