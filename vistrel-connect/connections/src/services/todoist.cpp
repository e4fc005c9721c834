// The credential test of todoist.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_todoist(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("todoist");
}

}  // namespace vistrel::connect::services
