// The credential test of gmail.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_gmail(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  AccountCheck check;
  check.integration_id = "gmail";
  check.how = TokenRead::refresh_if_needed;
  check.not_connected = "not connected \u2014 use 'Connect with Gmail' button";
  check.url = https_url(hosts::gmail_api, "/gmail/v1/users/me/profile");
  check.extra = Headers{};
  check.result = [](const json& body) {
    return fmt::format("connected as {}", text_or(json_at(body, {"emailAddress"}), "unknown"));
  };
  co_return co_await run_account_check(std::move(client), std::move(secret_store), std::move(check));
}

}  // namespace vistrel::connect::services
