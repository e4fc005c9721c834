// The credential test of sentry.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_sentry(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "auth_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto org = required_credential(credentials, "organization");
  if (!org) co_return std::unexpected(std::move(org.error()));
  auto request = get_request(
      https_url(hosts::sentry_api, fmt::format("/api/0/organizations/{}/projects/", encode_path_segment(*org))),
      {{"Authorization", bearer_value(*token)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected \u2014 {} project(s) in {}", count_of(&*body), *org);
}

}  // namespace vistrel::connect::services
