// The credential test of perplexity.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_perplexity(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  const json ping{{"model", "sonar"}, {"messages", json::array({json{{"role", "user"}, {"content", "ping"}}})}};
  auto request =
      json_post(https_url(hosts::perplexity_api, "/chat/completions"), {{"Authorization", bearer_value(*key)}}, ping);
  auto sent = co_await send_status_first(std::move(client), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string("connected");
}

}  // namespace vistrel::connect::services
