// The credential test of quickbooks.
#include <fmt/format.h>

#include "vistrel/connect/oauth/tokens.hpp"
#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_quickbooks(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  std::string id = "quickbooks";
  std::string not_connected = "not connected \u2014 connect QuickBooks Online in Settings > Connections";
  auto token =
      co_await oauth_access_token(client, secret_store, id, TokenRead::refresh_if_needed, std::move(not_connected));
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto record = co_await load_oauth_token(std::move(id), std::move(secret_store), std::nullopt);
  if (!record)
    co_return std::unexpected(integration_error(IntegrationErrorKind::not_connected, "no stored token data"));
  const json* realm = json_at(*record, {"realmId"});
  if (!realm || !realm->is_string()) {
    co_return std::unexpected(integration_error(IntegrationErrorKind::not_connected,
                                                "realmId missing \u2014 please reconnect QuickBooks Online"));
  }
  const std::string& realm_id = realm->get_ref<const std::string&>();
  auto request =
      get_request(https_url(hosts::quickbooks_api, fmt::format("/v3/company/{}/companyinfo/{}", realm_id, realm_id)),
                  {{"Authorization", bearer_value(*token)}, {"Accept", "application/json"}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected to QuickBooks Online \u2014 {}",
                        text_or(json_at(*body, {"CompanyInfo", "CompanyName"}), "unknown company"));
}

}  // namespace vistrel::connect::services
