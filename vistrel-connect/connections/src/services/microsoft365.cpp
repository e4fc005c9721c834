// The credential test of microsoft365.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_microsoft365(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  AccountCheck check;
  check.integration_id = "microsoft365";
  check.how = TokenRead::refresh_if_needed;
  check.not_connected = "not connected \u2014 use 'Connect Microsoft 365' button";
  check.url = https_url(hosts::microsoft_graph, "/v1.0/me");
  check.extra = Headers{};
  check.result = [](const json& body) {
    return fmt::format("connected as {}", text_or(json_at(body, {"displayName"}), "unknown"));
  };
  co_return co_await run_account_check(std::move(client), std::move(secret_store), std::move(check));
}

}  // namespace vistrel::connect::services
