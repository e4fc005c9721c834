// The credential test of zoom: the connection routes' work, not in this build yet.
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_zoom(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)credentials;
  (void)secret_store;
  co_return credential_test_unavailable_result("zoom");
}

}  // namespace vistrel::connect::services
