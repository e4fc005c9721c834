// The credential test of google-docs.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_google_docs(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("google-docs");
}

}  // namespace vistrel::connect::services
