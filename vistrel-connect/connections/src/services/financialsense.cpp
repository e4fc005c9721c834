// The credential test of financialsense.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_financialsense(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto request =
      get_request(https_url(hosts::financialsense_app, "/api/v1/me"), {{"Authorization", bearer_value(*key)}});
  std::string failure = "financial sense returned {}: {}";
  auto body =
      co_await send_split(std::move(client), std::move(request), UnreadableSuccess::as_error, std::move(failure));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected \u2014 {}",
                        first_text({json_at(*body, {"name"}), json_at(*body, {"email"})}, "authenticated"));
}

}  // namespace vistrel::connect::services
