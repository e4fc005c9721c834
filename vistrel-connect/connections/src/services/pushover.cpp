// The credential test of pushover.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_pushover(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("pushover");
}

}  // namespace vistrel::connect::services
