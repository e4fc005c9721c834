// The credential test of email: one message over SMTP.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_email(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("email");
}

}  // namespace vistrel::connect::services
