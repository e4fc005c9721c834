// The credential test of bitrix24.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_bitrix24(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("bitrix24");
}

}  // namespace vistrel::connect::services
