// The credential test of google-sheets.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_google_sheets(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("google-sheets");
}

}  // namespace vistrel::connect::services
