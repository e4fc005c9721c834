// The credential test of codex: the Codex CLI home folder: home_path, else CODEX_HOME, else ~/.codex.
#include "vistrel/core/memory_export.hpp"

#include "services/home_probe.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_codex(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)secret_store;
  // The memory export's own resolver, so the test checks the folder the export writes into.
  auto home = core::memory_export::resolve_codex_home(home_settings(credentials));
  if (!home) co_return std::unexpected(integration_error(IntegrationErrorKind::local, home.error()));
  co_return probe_home_folder(*home);
}

}  // namespace vistrel::connect::services
