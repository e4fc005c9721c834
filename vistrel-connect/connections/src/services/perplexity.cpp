// The credential test of perplexity.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_perplexity(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("perplexity");
}

}  // namespace vistrel::connect::services
