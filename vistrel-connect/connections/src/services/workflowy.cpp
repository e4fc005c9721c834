// The credential test of workflowy.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_workflowy(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto request = get_request(https_url(hosts::workflowy_web, "/api/v1/nodes?" + form_encode({{"parent_id", "inbox"}})),
                             {{"Authorization", bearer_value(*key)}});
  std::string failure = "workflowy auth failed ({}): {}";
  auto body =
      co_await send_split(std::move(client), std::move(request), UnreadableSuccess::as_null, std::move(failure));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return fmt::format("authenticated \u2014 inbox has {} nodes", count_of(&*body));
}

}  // namespace vistrel::connect::services
