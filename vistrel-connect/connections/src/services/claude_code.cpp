// The credential test of claude-code: the Claude Code home folder: home_path, else ~/.claude.
#include "vistrel/core/memory_export.hpp"

#include "services/home_probe.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_claude_code(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)secret_store;
  // The memory export's own resolver, so the test checks the folder the export writes into.
  auto home = core::memory_export::resolve_claude_code_home(home_settings(credentials));
  if (!home) co_return std::unexpected(integration_error(IntegrationErrorKind::local, home.error()));
  co_return probe_home_folder(*home);
}

}  // namespace vistrel::connect::services
