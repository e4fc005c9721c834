// The credential test of mochi.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_mochi(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto request = get_request(https_url(hosts::mochi_app, "/api/decks"), {{"Authorization", basic_value(*key, "")}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected, found {} deck(s)", count_of(json_at(*body, {"docs"})));
}

}  // namespace vistrel::connect::services
