// The credential test of microsoft365.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_microsoft365(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("microsoft365");
}

}  // namespace vistrel::connect::services
