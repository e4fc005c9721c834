// The credential test of gmail.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_gmail(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("gmail");
}

}  // namespace vistrel::connect::services
