// The credential test of limitless.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_limitless(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto request = get_request(https_url(hosts::limitless_api, "/v1/lifelogs?limit=1"), {{"X-API-Key", *key}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected, fetched {} lifelog(s)", count_of(json_at(*body, {"lifelogs"})));
}

}  // namespace vistrel::connect::services
