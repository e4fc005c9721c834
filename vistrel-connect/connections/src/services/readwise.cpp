// The credential test of readwise.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_readwise(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "access_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request = get_request(https_url(hosts::readwise_web, "/api/v2/auth/"), {{"Authorization", "Token " + *token}});
  auto sent = co_await send_status_first(std::move(client), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string("connected to Readwise");
}

}  // namespace vistrel::connect::services
