// The registry and the catalogue: every record against the reference file (written for the default
// build settings), the counts and cross-checks that catch a mistyped record, the lookups.
#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/connect/connection_store.hpp"
#include "vistrel/connect/integration.hpp"
#include "vistrel/connect/integration_json.hpp"
#include "vistrel/connect/service_hosts.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "catalogue.hpp"

namespace vistrel::connect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ordered = nlohmann::ordered_json;

std::string reference_path() {
  const char* root = std::getenv("VISTREL_TEST_SOURCE_DIR");
  return std::string(root ? root : ".") + "/vistrel-connect/connections/tests/fixtures/integration_catalogue.json";
}

TEST(IntegrationCatalogue, MatchesTheReferenceFile) {
  std::ifstream in(reference_path(), std::ios::binary);
  ASSERT_TRUE(in) << reference_path();
  std::ostringstream text;
  text << in.rdbuf();
  const ordered expected = ordered::parse(text.str());
  const ordered actual = integrations_json(all_integrations());
  ASSERT_EQ(actual.size(), expected.size());
  // Entry by entry, so a difference names the integration.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "position " << i + 1 << " (" << expected[i].value("id", "?")
                                      << ")\nactual: " << actual[i].dump(2);
  }
}

TEST(IntegrationCatalogue, CountsAndKinds) {
  const auto list = all_integrations();
  ASSERT_EQ(list.size(), kIntegrationCount);
  std::set<std::string> ids;
  std::size_t oauth = 0, proxy = 0, routes = 0, fields = 0;
  std::vector<std::string> notification_ids, routed_ids, root_ids, duration_ids;
  for (const auto& integration : list) {
    const auto& def = integration->definition();
    ids.insert(def.id);
    EXPECT_TRUE(std::regex_match(def.id, std::regex("[a-z0-9-]+"))) << def.id;
    oauth += integration->oauth_config() != nullptr;
    proxy += integration->proxy_config() != nullptr;
    fields += def.fields.size();
    if (def.category == IntegrationCategory::Notification) notification_ids.push_back(def.id);
    if (!integration->extra_proxy_routes().empty()) {
      routed_ids.push_back(def.id);
      routes += integration->extra_proxy_routes().size();
    }
    if (integration->duration()) duration_ids.push_back(def.id);
    // Nothing to connect with is a catalogue mistake.
    EXPECT_TRUE(!def.fields.empty() || integration->oauth_config()) << def.id;
  }
  for (const auto& entry : catalogue()) {
    if (entry.root_slot) root_ids.push_back(entry.def.id);
  }
  EXPECT_EQ(ids.size(), kIntegrationCount);
  EXPECT_EQ(oauth, 16u);
  EXPECT_EQ(proxy, 48u);
  EXPECT_EQ(fields, 76u);
  EXPECT_THAT(notification_ids, ElementsAre("telegram", "slack", "discord", "email", "pushover", "ntfy", "zendesk"));
  EXPECT_EQ(routes, 1u);
  EXPECT_THAT(routed_ids, ElementsAre("google-docs"));
  EXPECT_THAT(root_ids, ElementsAre("bee"));
  EXPECT_THAT(duration_ids, ElementsAre("zoom"));
  EXPECT_EQ(list[19]->definition().id, "bee");
  EXPECT_EQ(list[63]->definition().id, "vovozidu");
  EXPECT_EQ(*list[59]->duration(), std::chrono::seconds(43'200));
}

// Names a record uses that no field defines must come from the stored OAuth record; anything else
// is a typo that the proxy would only report at run time.
TEST(IntegrationCatalogue, ProxyRecordsNameOnlyKnownCredentials) {
  const std::set<std::string> from_token_record = {"api_key", "access_token", "cloud_id",
                                                   "realmId", "project_url",  "service_key"};
  const std::regex placeholder(R"(\{([^}|]*)(\|[^}]*)?\})");
  for (const auto& integration : all_integrations()) {
    const auto& def = integration->definition();
    const auto* proxy = integration->proxy_config();
    if (!proxy) continue;
    std::set<std::string> known;
    for (const auto& field : def.fields) known.insert(field.key);
    if (integration->oauth_config()) known.insert(from_token_record.begin(), from_token_record.end());
    std::vector<std::string> keys;
    std::visit(
        [&keys](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, ProxyBearer> || std::is_same_v<T, ProxyToken> ||
                        std::is_same_v<T, ProxyHeader>) {
            keys.push_back(a.key);
          } else if constexpr (std::is_same_v<T, ProxyBasic>) {
            keys.push_back(a.username_key);
            if (a.password_key != "_unused") keys.push_back(a.password_key);
          }
        },
        proxy->auth);
    for (const auto& key : keys) EXPECT_TRUE(known.contains(key)) << def.id << ": auth key " << key;
    for (std::sregex_iterator it(proxy->base_url.begin(), proxy->base_url.end(), placeholder), end; it != end; ++it) {
      const bool has_default = (*it)[2].matched;
      EXPECT_TRUE(known.contains((*it)[1].str()) || has_default) << def.id << ": placeholder " << (*it)[0];
    }
    EXPECT_EQ(std::count(proxy->base_url.begin(), proxy->base_url.end(), '{'),
              std::count(proxy->base_url.begin(), proxy->base_url.end(), '}'))
        << def.id;
  }
}

// Every address of the records is a whole https address with a host (a build setting left empty or
// mistyped shows here), except the templates whose host is itself a credential.
TEST(IntegrationCatalogue, AddressesAreWholeHttpsAddresses) {
  for (const auto& integration : all_integrations()) {
    const auto& def = integration->definition();
    for (const auto& field : def.fields) {
      auto parts = core::parse_url(field.help_url);
      ASSERT_TRUE(parts.has_value()) << def.id << "." << field.key << ": " << field.help_url;
      EXPECT_EQ(parts->scheme, "https") << def.id << "." << field.key;
      EXPECT_NE(parts->host.find('.'), std::string::npos) << def.id << "." << field.key;
    }
    if (const auto* oauth = integration->oauth_config()) {
      auto parts = core::parse_url(oauth->auth_url);
      ASSERT_TRUE(parts.has_value()) << def.id;
      EXPECT_EQ(parts->scheme, "https") << def.id;
      if (oauth->redirect_uri) {
        EXPECT_TRUE(oauth->redirect_uri->ends_with("/api/oauth/callback")) << def.id;
      }
    }
    if (const auto* proxy = integration->proxy_config()) {
      if (proxy->base_url.starts_with("{")) continue;  // {instance_url}
      EXPECT_TRUE(proxy->base_url.starts_with("https://")) << def.id;
      EXPECT_FALSE(proxy->base_url.ends_with("/")) << def.id;
    }
  }
  for (const auto& host : kServiceHosts) EXPECT_FALSE(host.host.empty()) << host.setting;
}

TEST(IntegrationCatalogue, EmailFieldsAndSecretFlags) {
  const auto list = all_integrations();
  std::vector<std::string> email_keys;
  for (const auto& f : find_definition(list, "email")->fields) email_keys.push_back(f.key);
  EXPECT_THAT(email_keys, ElementsAre("smtp_host", "smtp_port", "username", "password", "from", "to"));
  const auto& trello = find_definition(list, "trello")->fields;
  ASSERT_EQ(trello.size(), 2u);
  EXPECT_FALSE(trello[0].secret);
  EXPECT_TRUE(trello[1].secret);
  const auto& posthog = find_definition(list, "posthog")->fields;
  ASSERT_EQ(posthog.size(), 3u);
  EXPECT_EQ(posthog[2].key, "host");
  EXPECT_FALSE(posthog[2].secret);
  EXPECT_EQ(find_proxy_config(list, "posthog")->base_url, fmt::format("https://{{host|{}}}", hosts::posthog_us));
  // Both teams modes: OAuth and the webhook field.
  auto teams = find_integration(list, "teams");
  ASSERT_TRUE(teams.has_value());
  EXPECT_NE((*teams)->oauth_config(), nullptr);
  EXPECT_EQ((*teams)->definition().fields.size(), 1u);
}

TEST(IntegrationRegistry, Lookups) {
  const auto list = all_integrations();
  auto calendar = find_integration(list, "google-calendar");
  ASSERT_TRUE(calendar.has_value());
  EXPECT_EQ(calendar->get(), list[50].get());
  auto wrong_case = find_integration(list, "Google-Calendar");
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error().kind, IntegrationErrorKind::unknown_integration);
  EXPECT_EQ(wrong_case.error().message, "unknown integration: Google-Calendar");
  EXPECT_EQ(find_definition(list, "Slack"), nullptr);
  EXPECT_EQ(find_definition(list, "slack")->name, "Slack");
  EXPECT_EQ(find_proxy_config(list, "telegram"), nullptr);
  EXPECT_EQ(find_proxy_config(list, "no-such-service"), nullptr);
  const auto* notion = find_proxy_config(list, "notion");
  ASSERT_NE(notion, nullptr);
  ASSERT_TRUE(std::holds_alternative<ProxyBearer>(notion->auth));
  EXPECT_EQ(notion->auth.index(), 0u);
  EXPECT_THAT(notion->extra_headers, ElementsAre(TextPair{"Notion-Version", "2022-06-28"}));
  // Two lists share the same static records.
  EXPECT_EQ(&find_definition(all_integrations(), "notion")->name, &find_definition(list, "notion")->name);

  ConnectionManager manager("/nonexistent", nullptr);
  EXPECT_EQ(manager.integrations().size(), kIntegrationCount);
  EXPECT_NE(manager.client(), nullptr);
  EXPECT_EQ(manager.find_definition("gmail")->name, "Gmail");
  EXPECT_EQ(manager.find_integration("GMAIL").error().message, "unknown integration: GMAIL");
}

// An integration that overrides nothing answers the interface's defaults.
TEST(IntegrationRegistry, DefaultsOfTheInterface) {
  struct Bare final : Integration {
    IntegrationDef def{.id = "bare",
                       .name = "Bare",
                       .icon = "bare",
                       .category = IntegrationCategory::Productivity,
                       .fields = {},
                       .description = {}};
    const IntegrationDef& definition() const override { return def; }
    TestTask test(HttpClientPtr, Credentials, SecretStorePtr) const override { co_return std::string("ok"); }
  } bare;
  EXPECT_EQ(bare.oauth_config(), nullptr);
  EXPECT_EQ(bare.proxy_config(), nullptr);
  EXPECT_TRUE(bare.extra_proxy_routes().empty());
  EXPECT_FALSE(bare.root_ca_pem().has_value());
  EXPECT_FALSE(bare.duration().has_value());
  // telegram overrides none of them either.
  auto telegram = find_integration(all_integrations(), "telegram");
  EXPECT_EQ((*telegram)->oauth_config(), nullptr);
  EXPECT_EQ((*telegram)->proxy_config(), nullptr);
  EXPECT_FALSE((*telegram)->root_ca_pem().has_value());
}

TEST(IntegrationRegistry, ContextHeadingAndInstanceSuffix) {
  const auto* gmail = find_definition(all_integrations(), "gmail");
  EXPECT_EQ(integration_context_heading(*gmail, std::nullopt), "\n## Gmail (gmail)\n");
  EXPECT_EQ(integration_context_heading(*gmail, "work"), "\n## Gmail (gmail, instance: work)\n");
  struct Case {
    std::optional<std::string> instance;
    std::string suffix;
  };
  const Case cases[] = {{std::nullopt, ""},
                        {"", "?instance="},
                        {"team a/b", "?instance=team%20a%2Fb"},
                        {"A-z.0_9~", "?instance=A-z.0_9~"},
                        {"x?y&z=#%+", "?instance=x%3Fy%26z%3D%23%25%2B"},
                        {"zoë", "?instance=zo%C3%AB"}};
  for (const auto& c : cases) EXPECT_EQ(instance_query_suffix(c.instance), c.suffix) << c.suffix;
}

TEST(RequiredCredential, TextsOnly) {
  const Credentials creds = {
      {"token", "  spaced  "}, {"empty", ""}, {"number", 5}, {"null", nullptr}, {"object", {{"a", 1}}}};
  EXPECT_EQ(required_credential(creds, "token").value(), "  spaced  ");
  EXPECT_EQ(required_credential(creds, "empty").value(), "");
  for (std::string key : {"number", "null", "object", "absent", "Token"}) {
    auto r = required_credential(creds, key);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().kind, IntegrationErrorKind::missing_field);
    EXPECT_EQ(r.error().message, "missing required field: " + key);
  }
  EXPECT_FALSE(required_credential(Credentials::array(), "token").has_value());
}

// The connection routes' nine answer that their test is not here yet, through the manager.
TEST(IntegrationRegistry, TestsNotInThisBuildSayWhich) {
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt.has_value());
  ConnectionManager manager("/nonexistent", nullptr);
  for (std::string id : {"bee", "n8n", "make", "ntfy", "brex", "lexi", "jira", "zoom", "odoo"}) {
    auto result = (*rt)->block_on(manager.test_connection(id, Credentials::object()));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << id;
    EXPECT_EQ(result->error().kind, IntegrationErrorKind::not_available);
    EXPECT_EQ(result->error().message, "credential test for " + id + " is not available in this build yet");
  }
  auto unknown = (*rt)->block_on(manager.test_connection("nope", Credentials::object()));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->error().message, "unknown integration: nope");
}

}  // namespace
}  // namespace vistrel::connect
