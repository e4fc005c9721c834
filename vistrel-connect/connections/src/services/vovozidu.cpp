// The credential test of vovozidu.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_vovozidu(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto endpoint = web_url_credential(credentials, "endpoint");
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto token = required_credential(credentials, "token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  std::string url = strip_trailing_slashes(*endpoint) + "/hooks/wake";
  Headers headers{{"Authorization", bearer_value(*token)}};
  const json body{{"text", "vistrel connected"}, {"mode", "now"}};
  auto sent = co_await post_json_status_first(std::move(client), std::move(url), std::move(headers), body);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string("wake event sent to VovoZidu gateway");
}

}  // namespace vistrel::connect::services
