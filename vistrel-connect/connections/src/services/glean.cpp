// The credential test of glean.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_glean(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto instance = host_credential(credentials, "instance");
  if (!instance) co_return std::unexpected(std::move(instance.error()));
  auto token = required_credential(credentials, "indexing_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto request =
      get_request(https_url(fmt::format("{}-be.{}", *instance, hosts::glean_domain), "/api/index/v1/getdocumentcount"),
                  {{"Authorization", bearer_value(*token)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("connected \u2014 {} documents indexed", whole_number_of(json_at(*body, {"numDocuments"})));
}

}  // namespace vistrel::connect::services
