// The registry: the catalogue's records joined with each service's credential test, in registry
// order, and the lookups over a list.
#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vistrel/connect/integration.hpp"

#include "catalogue.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect {
namespace {

using TestFn = TestTask (*)(HttpClientPtr, Credentials, SecretStorePtr);

struct TestEntry {
  std::string_view id;
  TestFn test;
};

// Registry order; the catalogue holds the same ids in the same order.
constexpr std::array<TestEntry, kIntegrationCount> kTests{{
    {"telegram", &services::test_telegram},
    {"slack", &services::test_slack},
    {"discord", &services::test_discord},
    {"email", &services::test_email},
    {"todoist", &services::test_todoist},
    {"teams", &services::test_teams},
    {"notion", &services::test_notion},
    {"linear", &services::test_linear},
    {"perplexity", &services::test_perplexity},
    {"obsidian", &services::test_obsidian},
    {"n8n", &services::test_n8n},
    {"make", &services::test_make},
    {"zapier", &services::test_zapier},
    {"github", &services::test_github},
    {"jira", &services::test_jira},
    {"granola", &services::test_granola},
    {"hubspot", &services::test_hubspot},
    {"bitrix24", &services::test_bitrix24},
    {"limitless", &services::test_limitless},
    {"bee", &services::test_bee},
    {"pocket", &services::test_pocket},
    {"airtable", &services::test_airtable},
    {"logseq", &services::test_logseq},
    {"pushover", &services::test_pushover},
    {"ntfy", &services::test_ntfy},
    {"toggl", &services::test_toggl},
    {"brex", &services::test_brex},
    {"posthog", &services::test_posthog},
    {"clickup", &services::test_clickup},
    {"confluence", &services::test_confluence},
    {"salesforce", &services::test_salesforce},
    {"microsoft365", &services::test_microsoft365},
    {"trello", &services::test_trello},
    {"zendesk", &services::test_zendesk},
    {"stripe", &services::test_stripe},
    {"financialsense", &services::test_financialsense},
    {"fireflies", &services::test_fireflies},
    {"otter", &services::test_otter},
    {"lexi", &services::test_lexi},
    {"sentry", &services::test_sentry},
    {"vercel", &services::test_vercel},
    {"pipedrive", &services::test_pipedrive},
    {"odoo", &services::test_odoo},
    {"intercom", &services::test_intercom},
    {"monday", &services::test_monday},
    {"asana", &services::test_asana},
    {"calcom", &services::test_calcom},
    {"calendly", &services::test_calendly},
    {"glean", &services::test_glean},
    {"gmail", &services::test_gmail},
    {"google-calendar", &services::test_google_calendar},
    {"google-docs", &services::test_google_docs},
    {"google-sheets", &services::test_google_sheets},
    {"quickbooks", &services::test_quickbooks},
    {"readwise", &services::test_readwise},
    {"mochi", &services::test_mochi},
    {"loops", &services::test_loops},
    {"resend", &services::test_resend},
    {"supabase", &services::test_supabase},
    {"zoom", &services::test_zoom},
    {"claude-code", &services::test_claude_code},
    {"codex", &services::test_codex},
    {"workflowy", &services::test_workflowy},
    {"vovozidu", &services::test_vovozidu},
}};

// Holds only a pointer to its static catalogue entry; any number of handles may share it.
class CatalogueIntegration final : public Integration {
 public:
  CatalogueIntegration(const CatalogueEntry* entry, TestFn test) : entry_(entry), test_(test) {}

  const IntegrationDef& definition() const override { return entry_->def; }
  TestTask test(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) const override {
    return test_(std::move(client), std::move(credentials), std::move(secret_store));
  }
  const IntegrationOAuthConfig* oauth_config() const override { return entry_->oauth ? &*entry_->oauth : nullptr; }
  std::optional<std::chrono::seconds> duration() const override { return entry_->duration; }
  const ProxyConfig* proxy_config() const override { return entry_->proxy ? &*entry_->proxy : nullptr; }
  std::span<const ProxyRoute> extra_proxy_routes() const override { return entry_->routes; }
  std::optional<std::string_view> root_ca_pem() const override {
    if (!entry_->root_ca_pem) return std::nullopt;
    return std::string_view(*entry_->root_ca_pem);
  }

 private:
  const CatalogueEntry* entry_;
  TestFn test_;
};

const std::vector<IntegrationHandle>& registry() {
  static const std::vector<IntegrationHandle> handles = [] {
    const auto& entries = catalogue();
    if (entries.size() != kTests.size()) {
      std::fprintf(stderr, "integration catalogue holds %zu entries, the tests %zu\n", entries.size(), kTests.size());
      std::abort();
    }
    std::vector<IntegrationHandle> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].def.id != kTests[i].id) {
        std::fprintf(stderr, "integration %zu: catalogue id %s, test id %.*s\n", i + 1, entries[i].def.id.c_str(),
                     static_cast<int>(kTests[i].id.size()), kTests[i].id.data());
        std::abort();
      }
      out.push_back(std::make_shared<const CatalogueIntegration>(&entries[i], kTests[i].test));
    }
    return out;
  }();
  return handles;
}

}  // namespace

IntegrationList all_integrations() { return registry(); }

std::expected<IntegrationHandle, IntegrationError> find_integration(const IntegrationList& list, std::string_view id) {
  for (const auto& handle : list) {
    if (handle && handle->definition().id == id) return handle;
  }
  return std::unexpected(
      integration_error(IntegrationErrorKind::unknown_integration, fmt::format("unknown integration: {}", id)));
}

const IntegrationDef* find_definition(const IntegrationList& list, std::string_view id) {
  auto found = find_integration(list, id);
  return found ? &(*found)->definition() : nullptr;
}

const ProxyConfig* find_proxy_config(const IntegrationList& list, std::string_view id) {
  auto found = find_integration(list, id);
  return found ? (*found)->proxy_config() : nullptr;
}

}  // namespace vistrel::connect
