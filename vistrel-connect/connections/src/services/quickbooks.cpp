// The credential test of quickbooks.
#include <fmt/format.h>

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"
#include "vistrel/connect/service_hosts.hpp"
#include "vistrel/connect/oauth/tokens.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_quickbooks(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  auto token = co_await oauth_access_token(client, secret_store, "quickbooks", TokenRead::refresh_if_needed,
                                           "not connected \u2014 connect QuickBooks Online in Settings > Connections");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto record = co_await load_oauth_token("quickbooks", std::move(secret_store), std::nullopt);
  if (!record) co_return std::unexpected(integration_error(IntegrationErrorKind::not_connected, "no stored token data"));
  const json* realm = json_at(*record, {"realmId"});
  if (!realm || !realm->is_string()) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::not_connected, "realmId missing \u2014 please reconnect QuickBooks Online"));
  }
  const std::string& id = realm->get_ref<const std::string&>();
  auto request = get_request(https_url(hosts::quickbooks_api, fmt::format("/v3/company/{}/companyinfo/{}", id, id)),
                             {{"Authorization", bearer_value(*token)}, {"Accept", "application/json"}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected to QuickBooks Online \u2014 {}",
                        text_or(json_at(*body, {"CompanyInfo", "CompanyName"}), "unknown company"));
}

}  // namespace vistrel::connect::services
