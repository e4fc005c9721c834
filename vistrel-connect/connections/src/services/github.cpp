// The credential test of github.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_github(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  AccountCheck check;
  check.integration_id = "github";
  check.how = TokenRead::stored_only;
  check.not_connected = "not connected \u2014 use 'Connect with GitHub' button";
  check.url = https_url(hosts::github_api, "/user");
  check.extra = Headers{{"User-Agent", "vistrel"}};
  check.result = [](const json& body) {
    return fmt::format("connected as {}", text_or(json_at(body, {"login"}), "unknown"));
  };
  co_return co_await run_account_check(std::move(client), std::move(secret_store), std::move(check));
}

}  // namespace vistrel::connect::services
