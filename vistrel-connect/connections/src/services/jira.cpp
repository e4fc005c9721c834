// The credential test of jira: the connection routes' work, not in this build yet.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_jira(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("jira");
}

}  // namespace vistrel::connect::services
