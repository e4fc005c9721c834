// The credential test of calendly.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_calendly(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  AccountCheck check;
  check.integration_id = "calendly";
  check.how = TokenRead::stored_only;
  check.not_connected = "not connected \u2014 use 'Connect with Calendly' button";
  check.url = https_url(hosts::calendly_api, "/users/me");
  check.extra = Headers{};
  check.result = [](const json& body) {
    return fmt::format(
        "connected as {}",
        first_text({json_at(body, {"resource", "name"}), json_at(body, {"resource", "email"})}, "unknown"));
  };
  co_return co_await run_account_check(std::move(client), std::move(secret_store), std::move(check));
}

}  // namespace vistrel::connect::services
