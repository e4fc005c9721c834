// The credential test of google-calendar.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_google_calendar(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  AccountCheck check;
  check.integration_id = "google-calendar";
  check.how = TokenRead::refresh_if_needed;
  check.not_connected = "not connected \u2014 use 'Connect Google Calendar' button";
  check.url = https_url(hosts::google_apis, "/oauth2/v2/userinfo");
  check.extra = Headers{};
  check.result = [](const json& body) {
    return fmt::format("connected as {}", text_or(json_at(body, {"email"}), "unknown"));
  };
  co_return co_await run_account_check(std::move(client), std::move(secret_store), std::move(check));
}

}  // namespace vistrel::connect::services
