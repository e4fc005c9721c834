// The credential test of confluence.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_confluence(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto raw_domain = required_credential(credentials, "domain");
  if (!raw_domain) co_return std::unexpected(std::move(raw_domain.error()));
  const std::string domain = strip_trailing_slashes(*raw_domain);
  if (!is_host_name(domain)) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::invalid_input, "invalid domain: not a host name"));
  }
  auto email = required_credential(credentials, "email");
  if (!email) co_return std::unexpected(std::move(email.error()));
  auto token = required_credential(credentials, "api_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request =
      get_request(https_url(domain, "/wiki/api/v2/spaces?limit=5"), {{"Authorization", basic_value(*email, *token)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected \u2014 {} spaces found", count_of(json_at(*body, {"results"})));
}

}  // namespace vistrel::connect::services
