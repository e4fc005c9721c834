// The credential test of n8n: the connection routes' work, not in this build yet.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_n8n(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("n8n");
}

}  // namespace vistrel::connect::services
