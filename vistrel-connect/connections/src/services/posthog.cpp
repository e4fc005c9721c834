// The credential test of posthog.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_posthog(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto project = required_credential(credentials, "project_id");
  if (!project) co_return std::unexpected(std::move(project.error()));
  std::string host(hosts::posthog_us);
  if (auto it = credentials.find("host"); it != credentials.end() && it->is_string()) {
    if (std::string given = trim_text(it->get<std::string>()); !given.empty()) {
      if (!is_host_name(given)) {
        co_return std::unexpected(
            integration_error(IntegrationErrorKind::invalid_input, "invalid host: not a host name"));
      }
      host = std::move(given);
    }
  }
  auto request = get_request(https_url(host, fmt::format("/api/projects/{}/", encode_path_segment(*project))),
                             {{"Authorization", bearer_value(*key)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected to PostHog project: {} ({})", text_or(json_at(*body, {"name"}), "unknown"), host);
}

}  // namespace vistrel::connect::services
