// The credential test of slack.
#include <fmt/format.h>

#include "vistrel/connect/oauth/tokens.hpp"
#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_slack(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)credentials;
  std::string id = "slack";
  auto record = co_await load_oauth_token(std::move(id), std::move(secret_store), std::nullopt);
  if (!record) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::not_connected, "not connected \u2014 use 'Connect with Slack' button"));
  }
  const json* url = json_at(*record, {"incoming_webhook", "url"});
  if (!url || !url->is_string()) {
    co_return std::unexpected(integration_error(IntegrationErrorKind::not_connected,
                                                "Slack OAuth response did not include an incoming webhook"));
  }
  // The webhook posts as the app; the access token is not used.
  const json body{{"text", "vistrel connected"}};
  auto sent = co_await post_json_status_first(std::move(client), url->get<std::string>(), Headers(), body);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const json* workspace_value = json_at(*record, {"workspace_name"});
  if (!workspace_value || !workspace_value->is_string()) workspace_value = json_at(*record, {"team", "name"});
  const json* channel_value = json_at(*record, {"slack_channel"});
  if (!channel_value || !channel_value->is_string()) channel_value = json_at(*record, {"incoming_webhook", "channel"});
  if (!channel_value || !channel_value->is_string()) co_return std::string("test message sent");
  const std::string channel = channel_value->get<std::string>();
  if (workspace_value && workspace_value->is_string()) {
    co_return fmt::format("connected to {} {}", workspace_value->get<std::string>(), channel);
  }
  co_return fmt::format("connected to {}", channel);
}

}  // namespace vistrel::connect::services
