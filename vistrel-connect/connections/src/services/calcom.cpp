// The credential test of calcom.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "catalogue.hpp"
#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

namespace {

// The service's written name, as the catalogue has it.
std::string written_name() {
  for (const auto& entry : catalogue()) {
    if (entry.def.id == "calcom") return entry.def.name;
  }
  return "Cal";
}

}  // namespace

TestTask test_calcom(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  AccountCheck check;
  check.integration_id = "calcom";
  check.how = TokenRead::stored_only;
  check.not_connected = fmt::format("not connected \u2014 use 'Connect with {}' button", written_name());
  check.url = https_url(hosts::calcom_api, "/v2/me");
  check.extra = Headers{{"cal-api-version", "2024-08-13"}};
  check.result = [](const json& body) {
    return fmt::format("connected as {}", first_text({json_at(body, {"data", "name"}), json_at(body, {"data", "email"}),
                                                      json_at(body, {"data", "username"})},
                                                     "unknown"));
  };
  co_return co_await run_account_check(std::move(client), std::move(secret_store), std::move(check));
}

}  // namespace vistrel::connect::services
