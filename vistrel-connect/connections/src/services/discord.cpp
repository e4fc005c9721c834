// The credential test of discord.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_discord(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("discord");
}

}  // namespace vistrel::connect::services
