// The credential test of claude-code.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_claude_code(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("claude-code");
}

}  // namespace vistrel::connect::services
