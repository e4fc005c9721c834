// The credential test of vercel.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_vercel(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  AccountCheck check;
  check.integration_id = "vercel";
  check.how = TokenRead::refresh_if_needed;
  check.not_connected = "not connected \u2014 use the 'Connect Vercel' button";
  check.url = https_url(hosts::vercel_api, "/v9/projects");
  check.extra = Headers{};
  check.result = [](const json& body) {
    return fmt::format("connected \u2014 {} project(s)", count_of(json_at(body, {"projects"})));
  };
  co_return co_await run_account_check(std::move(client), std::move(secret_store), std::move(check));
}

}  // namespace vistrel::connect::services
