// The credential test of vovozidu.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_vovozidu(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("vovozidu");
}

}  // namespace vistrel::connect::services
