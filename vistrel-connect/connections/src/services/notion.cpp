// The credential test of notion.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_notion(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  AccountCheck check;
  check.integration_id = "notion";
  check.how = TokenRead::stored_only;
  check.not_connected = "not connected \u2014 use 'Connect with Notion' button";
  check.url = https_url(hosts::notion_api, "/v1/users/me");
  check.extra = Headers{{"Notion-Version", "2022-06-28"}};
  check.result = [](const json& body) {
    return fmt::format("connected as {}", text_or(json_at(body, {"name"}), "unknown"));
  };
  co_return co_await run_account_check(std::move(client), std::move(secret_store), std::move(check));
}

}  // namespace vistrel::connect::services
