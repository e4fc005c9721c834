// The credential test of supabase.
#include <fmt/format.h>

#include "vistrel/connect/oauth/tokens.hpp"
#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_supabase(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  std::string id = "supabase";
  std::string not_connected = "not connected \u2014 use 'Connect with Supabase' button";
  auto token =
      co_await oauth_access_token(client, secret_store, id, TokenRead::refresh_if_needed, std::move(not_connected));
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto record = co_await load_oauth_token(std::move(id), std::move(secret_store), std::nullopt);
  if (!record) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::not_connected, "missing stored Supabase OAuth token data"));
  }
  const json* project = json_at(*record, {"project_url"});
  if (!project || !project->is_string()) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::not_connected, "missing project_url in Supabase OAuth metadata"));
  }
  const json* key = json_at(*record, {"service_key"});
  if (!key || !key->is_string()) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::not_connected, "missing service_key in Supabase OAuth metadata"));
  }
  auto request = get_request(fmt::format("https://{}/rest/v1/", project->get<std::string>()),
                             {{"Authorization", bearer_value(*token)}, {"apikey", key->get<std::string>()}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected to Supabase ({})", text_or(json_at(*body, {"info", "title"}), "PostgREST"));
}

}  // namespace vistrel::connect::services
