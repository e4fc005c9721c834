// The credential test of discord.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_discord(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto url = web_url_credential(credentials, "webhook_url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  const json body{{"content", "vistrel connected"}};
  auto sent = co_await post_json_status_first(std::move(client), std::move(*url), Headers(), body);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string("test message sent");
}

}  // namespace vistrel::connect::services
