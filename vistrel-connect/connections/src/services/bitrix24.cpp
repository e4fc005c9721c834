// The credential test of bitrix24.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_bitrix24(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto domain = host_credential(credentials, "domain");
  if (!domain) co_return std::unexpected(std::move(domain.error()));
  auto user_id = required_credential(credentials, "user_id");
  if (!user_id) co_return std::unexpected(std::move(user_id.error()));
  auto secret = required_credential(credentials, "webhook_secret");
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  // The secret is a path segment: encoded, so a "/" or "?" in it cannot change where it goes.
  auto request = get_request(https_url(*domain, fmt::format("/rest/{}/{}/app.info.json", encode_path_segment(*user_id),
                                                            encode_path_segment(*secret))),
                             {});
  auto sent = co_await send_status_first(std::move(client), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string("connected to Bitrix24");
}

}  // namespace vistrel::connect::services
