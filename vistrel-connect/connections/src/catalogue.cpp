// The static records of the 64 integrations, in registry order. Hosts, OAuth client ids, the jira
// audience and bee's root are build settings (service_hosts.cmake); paths, keys, labels, scopes and
// headers are fixed. The agent-facing descriptions are our own wording of what each service offers,
// except bee, n8n, make, brex, jira and zoom, whose texts are fixed word for word.
#include "catalogue.hpp"

#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

namespace vistrel::connect {
namespace {

using C = IntegrationCategory;

std::string https(std::string_view host, std::string_view path = {}) { return fmt::format("https://{}{}", host, path); }

CredentialField field(std::string key, std::string label, bool secret, std::string placeholder, std::string help_url) {
  return CredentialField{.key = std::move(key),
                         .label = std::move(label),
                         .secret = secret,
                         .placeholder = std::move(placeholder),
                         .help_url = std::move(help_url)};
}

constexpr bool kSecret = true;
constexpr bool kPlain = false;

IntegrationOAuthConfig oauth(std::string auth_url, std::string_view client_id, std::vector<TextPair> params,
                             bool maker_redirect = false) {
  IntegrationOAuthConfig config{.auth_url = std::move(auth_url),
                                .client_id = std::string(client_id),
                                .extra_params = std::move(params),
                                .redirect_uri = std::nullopt};
  if (maker_redirect) config.redirect_uri = https(hosts::maker_web, "/api/oauth/callback");
  return config;
}

ProxyConfig proxy(ProxyAuth auth, std::string base_url, std::vector<TextPair> headers = {}) {
  return ProxyConfig{.auth = std::move(auth), .base_url = std::move(base_url), .extra_headers = std::move(headers)};
}

// Google's scope addresses, joined by single blanks.
std::string google_scopes(std::initializer_list<std::string_view> paths) {
  std::string out;
  for (auto path : paths) {
    if (!out.empty()) out.push_back(' ');
    out += https(hosts::google_apis, path);
  }
  return out;
}

std::vector<TextPair> google_params(std::initializer_list<std::string_view> scope_paths) {
  return {{"scope", google_scopes(scope_paths)}, {"access_type", "offline"}, {"prompt", "consent select_account"}};
}

struct Builder {
  std::vector<CatalogueEntry> out;

  CatalogueEntry& add(std::string id, std::string name, C category, std::vector<CredentialField> fields,
                      std::string description) {
    std::string icon = id == "claude-code" ? "claude" : id == "codex" ? "openai" : id;
    out.push_back(CatalogueEntry{.def = IntegrationDef{.id = std::move(id),
                                                       .name = std::move(name),
                                                       .icon = std::move(icon),
                                                       .category = category,
                                                       .fields = std::move(fields),
                                                       .description = std::move(description)},
                                 .oauth = std::nullopt,
                                 .proxy = std::nullopt,
                                 .routes = {},
                                 .root_slot = false,
                                 .root_ca_pem = std::nullopt,
                                 .duration = std::nullopt});
    return out.back();
  }
};

std::vector<CatalogueEntry> build() {
  namespace h = hosts;
  namespace ids = oauth_client_ids;
  Builder b;
  const std::string email_help = https(h::email_help, "/apppasswords");
  const std::string odoo_help = https(h::odoo_help, "/documentation/19.0/developer/reference/external_api.html");
  const std::string graph = https(h::microsoft_graph, "/v1.0");
  const std::string microsoft_auth = https(h::microsoft_login, "/common/oauth2/v2.0/authorize");
  const std::string prompt_select = "consent select_account";

  // 1
  b.add("telegram", "Telegram", C::Notification,
        {field("bot_token", "Bot Token", kSecret, "123456789:AAbbCCddEEffGGhhIIjj...",
               https(h::telegram_help, "/bots#botfather")),
         field("chat_id", "Chat ID", kPlain, "123456789", https(h::telegram_help, "/bots/api#getupdates"))},
        fmt::format("Send messages through a Telegram bot. POST https://{}/bot{{bot_token}}/sendMessage with a JSON "
                    "body {{\"chat_id\": \"{{chat_id}}\", \"text\": \"...\"}} (Bot API method sendMessage).",
                    h::telegram_api));
  // 2
  b.add("slack", "Slack", C::Notification, {},
        "Post messages to the Slack channel chosen when the workspace was connected through OAuth. POST "
        "/connections/slack/send with a JSON body {\"text\": \"...\"}. The incoming webhook address stays in the "
        "secret store; the engine adds it, so no token or webhook URL is needed in the request.")
      .oauth = oauth(https(h::slack_web, "/oauth/v2/authorize"), ids::slack, {{"scope", "incoming-webhook"}}, true);
  // 3
  b.add("discord", "Discord", C::Notification,
        {field("webhook_url", "Webhook URL", kSecret, https(h::discord_web, "/api/webhooks/..."),
               https(h::discord_help, "/hc/en-us/articles/228383668"))},
        "Post messages to a Discord channel through its webhook. POST the webhook URL with a JSON body "
        "{\"content\": \"...\"}.");
  // 4
  b.add("email", "Email (SMTP)", C::Notification,
        {field("smtp_host", "SMTP Host", kPlain, "smtp.gmail.com", email_help),
         field("smtp_port", "SMTP Port", kPlain, "587", email_help),
         field("username", "Username / Email", kPlain, "you@gmail.com", email_help),
         field("password", "Password / App Password", kSecret, "app-specific password", email_help),
         field("from", "From Address", kPlain, "you@gmail.com", email_help),
         field("to", "Default To Address", kPlain, "you@gmail.com", email_help)},
        "Send e-mail through the user's own SMTP server. Mail goes out over SMTP (TLS) with the stored host, port "
        "and login; messages without a recipient go to the default To address.");
  // 5
  b.add("todoist", "Todoist", C::Productivity,
        {field("api_token", "API Token", kSecret, "your Todoist API token",
               https(h::todoist_help, "/help/articles/find-your-api-token-Jpzx9IIlB"))},
        fmt::format("Create and manage Todoist tasks. POST https://{}/api/v1/tasks with the token as bearer "
                    "(Authorization: Bearer <api_token>) and a JSON body {{\"content\": \"...\"}}; proxied at "
                    "/connections/todoist/proxy/api/v1/tasks.",
                    h::todoist_api))
      .proxy = proxy(ProxyBearer{"api_token"}, https(h::todoist_api));
  // 6
  {
    auto& e = b.add(
        "teams", "Microsoft Teams", C::Productivity,
        {field("webhook_url", "Incoming Webhook URL (optional — for send-only without OAuth)", kSecret,
               https(h::teams_webhook, "/webhook/..."),
               https(h::teams_help,
                     "/en-us/microsoftteams/platform/webhooks-and-connectors/how-to/add-incoming-webhook"))},
        "Microsoft Teams in two modes. OAuth mode (a work or school account with a Teams licence; personal "
        "Microsoft accounts are refused): every Microsoft Graph call goes through /connections/teams/proxy/ "
        "followed by the Graph path without the version, e.g. GET /connections/teams/proxy/me/chats, GET "
        "/connections/teams/proxy/chats/{chat-id}/messages, POST /connections/teams/proxy/chats/{chat-id}/messages, "
        "GET /connections/teams/proxy/me/joinedTeams, GET /connections/teams/proxy/teams/{team-id}/channels, GET "
        "/connections/teams/proxy/teams/{team-id}/channels/{channel-id}/messages. Webhook mode is for sending "
        "only: POST the incoming webhook URL with a JSON body {\"text\": \"...\"}.");
    e.oauth = oauth(microsoft_auth, ids::microsoft,
                    {{"scope",
                      "offline_access openid profile Chat.ReadWrite Channel.ReadBasic.All ChannelMessage.Read.All "
                      "Team.ReadBasic.All TeamMember.Read.All"},
                     {"prompt", prompt_select}});
    e.proxy = proxy(ProxyBearer{"access_token"}, graph);
  }
  // 7
  {
    auto& e = b.add("notion", "Notion", C::Productivity, {},
                    "Read and write Notion pages and databases. Connected via OAuth. Call the Notion API through "
                    "/connections/notion/proxy/ (e.g. POST /connections/notion/proxy/v1/search, GET "
                    "/connections/notion/proxy/v1/pages/{page_id}); the bearer token and the Notion-Version header "
                    "2022-06-28 are added for you.");
    e.oauth = oauth(https(h::notion_api, "/v1/oauth/authorize"), ids::notion, {{"owner", "user"}});
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::notion_api), {{"Notion-Version", "2022-06-28"}});
  }
  // 8
  b.add("linear", "Linear", C::Productivity,
        {field("api_key", "API Key", kSecret, "lin_api_...", https(h::linear_help, "/settings/api"))},
        fmt::format("Issues, projects and teams in Linear. POST GraphQL queries to https://{}/graphql with the key "
                    "in the Authorization header (proxied at /connections/linear/proxy/graphql).",
                    h::linear_api))
      .proxy = proxy(ProxyHeader{"Authorization", "api_key"}, https(h::linear_api));
  // 9
  b.add("perplexity", "Perplexity", C::Productivity,
        {field("api_key", "API Key", kSecret, "pplx-...", https(h::perplexity_help, "/account/api/keys"))},
        "Web search with cited answers. Proxy base: /connections/perplexity/proxy/. POST "
        "/connections/perplexity/proxy/chat/completions with {\"model\": \"sonar\", \"messages\": [{\"role\": "
        "\"user\", \"content\": \"...\"}]}.")
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::perplexity_api));
  // 10
  b.add("obsidian", "Obsidian", C::Productivity,
        {field("vault_path", "Vault Path", kPlain, "/Users/you/Documents/MyVault",
               https(h::obsidian_help, "/Getting+started/Create+a+vault")),
         field("daily_note_folder", "Daily Note Folder (optional)", kPlain, "daily-notes",
               https(h::obsidian_help, "/Plugins/Daily+notes"))},
        "Write notes into the user's Obsidian vault. There is no HTTP write interface: write .md files directly "
        "into the vault folder (vault_path) with shell commands; daily notes go into daily_note_folder when set. "
        "Use [[wiki links]], YAML front matter and #tags as Obsidian does.");
  // 11
  b.add("n8n", "n8n", C::Productivity,
        {field("webhook_url", "Webhook URL", kSecret, "https://your-n8n.example.com/webhook/...",
               https(h::n8n_help, "/integrations/builtin/core-nodes/n8n-nodes-base.webhook/"))},
        "Send data to n8n workflows via webhook. POST JSON to the webhook URL with any payload.");
  // 12
  b.add("make", "Make", C::Productivity,
        {field("webhook_url", "Webhook URL", kSecret, https(h::make_hook, "/..."),
               https(h::make_help, "/en/help/tools/webhooks"))},
        "Send data to Make (formerly Integromat) scenarios via webhook. POST JSON to the webhook URL with any "
        "payload.");
  // 13
  b.add("zapier", "Zapier", C::Productivity,
        {field("webhook_url", "Webhook URL", kSecret, https(h::zapier_hooks, "/hooks/catch/..."),
               https(h::zapier_help, "/help/create/code-webhooks/trigger-zaps-from-webhooks"))},
        "Trigger Zapier zaps via a catch hook. POST any JSON to the webhook URL.");
  // 14
  {
    auto& e = b.add("github", "GitHub", C::Productivity, {},
                    "Create GitHub issues and comments. Connected via OAuth; the repository is chosen in the pipe's "
                    "settings. Call the REST API through /connections/github/proxy/ (e.g. POST "
                    "/connections/github/proxy/repos/{owner}/{repo}/issues, POST "
                    "/connections/github/proxy/repos/{owner}/{repo}/issues/{number}/comments).");
    e.oauth = oauth(https(h::github_web, "/login/oauth/authorize"), ids::github, {{"scope", "repo"}});
    e.proxy = proxy(
        ProxyBearer{"api_key"}, https(h::github_api),
        {{"User-Agent", "vistrel"}, {"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}});
  }
  // 15
  {
    auto& e = b.add(
        "jira", "Jira", C::Productivity, {},
        "Create and manage Jira issues. Connected via OAuth — no API token required. Proxy base: "
        "/connections/jira/proxy/. Useful endpoints: GET rest/api/3/myself — current user info. GET "
        "rest/api/3/project — list all projects. GET rest/api/3/issue/{issueKey} — get issue details. POST "
        "rest/api/3/issue — create a new issue (body: {fields:{project:{key},summary,issuetype:{name}}}). POST "
        "rest/api/3/issue/{issueKey}/transitions — transition issue status. GET rest/api/3/search?jql=... — search "
        "issues with JQL.");
    e.oauth = oauth(https(h::atlassian_auth, "/authorize"), ids::jira,
                    {{"scope", "read:jira-work write:jira-work read:jira-user offline_access"},
                     {"audience", std::string(kJiraOAuthAudience)},
                     {"prompt", "consent"}});
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::atlassian_api, "/ex/jira/{cloud_id}/rest/api/3"));
  }
  // 16
  b.add("granola", "Granola", C::Productivity,
        {field("api_key", "API Key", kSecret, "grn_...",
               https(h::granola_help, "/help-center/sharing/integrations/personal-api"))},
        fmt::format("Meeting notes from Granola. GET https://{}/v1/notes with the key as bearer (proxied at "
                    "/connections/granola/proxy/notes); add ?include=transcript to get the transcripts too.",
                    h::granola_api))
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::granola_api, "/v1"));
  // 17
  b.add("hubspot", "HubSpot", C::Productivity,
        {field("api_token", "API Token", kSecret, "pat-na1-...",
               https(h::hubspot_help, "/integrations/how-do-i-get-my-hubspot-api-key"))},
        "CRM contacts, deals and activities in HubSpot with the token as bearer. Proxy base: "
        "/connections/hubspot/proxy/ (e.g. GET crm/v3/objects/contacts, POST crm/v3/objects/deals, POST "
        "crm/v3/objects/notes).")
      .proxy = proxy(ProxyBearer{"api_token"}, https(h::hubspot_api));
  // 18
  b.add(
       "bitrix24", "Bitrix24", C::Productivity,
       {field("domain", "Portal Domain", kPlain, fmt::format("yourcompany.{}", h::bitrix24_portal),
              https(h::bitrix24_help, "/api-reference/common/system/index.html")),
        field("user_id", "User ID", kPlain, "1", https(h::bitrix24_help, "/local-integrations/local-webhooks.html")),
        field("webhook_secret", "Webhook Secret", kSecret, "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6",
              https(h::bitrix24_help, "/local-integrations/local-webhooks.html"))},
       "Bitrix24 CRM through an inbound webhook (the authentication is part of the address). Append the REST "
       "method to the proxy base /connections/bitrix24/proxy/, e.g. POST /connections/bitrix24/proxy/crm.deal.add.json "
       "or GET /connections/bitrix24/proxy/crm.contact.list.json.")
      .proxy = proxy(ProxyInUrl{}, "https://{domain}/rest/{user_id}/{webhook_secret}");
  // 19
  b.add("limitless", "Limitless", C::Productivity,
        {field("api_key", "API Key", kSecret, "your-limitless-api-key", https(h::limitless_help, "/developers"))},
        fmt::format("Lifelogs, transcripts and audio from the Limitless pendant. Base path /v1 on https://{} with "
                    "the key in the X-API-Key header; proxied at /connections/limitless/proxy/ (e.g. GET lifelogs, "
                    "GET lifelogs/{{id}}, GET download-audio).",
                    h::limitless_api))
      .proxy = proxy(ProxyHeader{"X-API-Key", "api_key"}, https(h::limitless_api, "/v1"));
  // 20
  {
    auto& e = b.add("bee", "Bee", C::Productivity,
                    {field("api_key", "Developer Token", kSecret, "your-bee-developer-token",
                           https(h::bee_help, "/docs/developer-mode"))},
                    "Bee wearable AI — captures in-person conversations, facts, todos, and daily summaries. Pair with "
                    "vistrel to cover what you saw on screen plus what you heard out loud. Get a developer token "
                    "from the Bee iOS app (tap version 5x to enable Developer Mode).");
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::bee_api));
    e.root_slot = true;
    if (!kBeeRootCaPem.empty()) e.root_ca_pem = std::string(kBeeRootCaPem);
  }
  // 21
  b.add("pocket", "Pocket", C::Productivity,
        {field("api_key", "API Key", kSecret, "pk_...", https(h::pocket_help, "/docs/api/organization/api-keys"))},
        fmt::format("Recordings, transcripts, summaries and tags from the Pocket recorder. Base path "
                    "/api/v1/public with the key as bearer; proxied at /connections/pocket/proxy/ (GET recordings, "
                    "GET recordings/{{id}}, GET search?q=..., GET tags). The service also offers an MCP endpoint at "
                    "https://{}/mcp.",
                    h::pocket_api))
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::pocket_api, "/api/v1/public"));
  // 22
  b.add("airtable", "Airtable", C::Productivity,
        {field("api_token", "API Token", kSecret, "pat...", https(h::airtable_help, "/create/tokens")),
         field("base_id", "Base ID", kPlain, "appXXXXXXXXXX", https(h::airtable_help, "/create/tokens"))},
        "Records of Airtable bases with the token as bearer. Proxy base: /connections/airtable/proxy/ (GET "
        "v0/meta/bases, GET v0/{base_id}/{table}, POST v0/{base_id}/{table}); base ids start with \"app\".")
      .proxy = proxy(ProxyBearer{"api_token"}, https(h::airtable_api));
  // 23
  b.add("logseq", "Logseq", C::Productivity,
        {field("graph_path", "Graph Path", kPlain, "/Users/you/Documents/logseq-graph", https(h::logseq_help, "/"))},
        "Write into the user's Logseq graph: markdown files in its journals/ folder (one per day, "
        "YYYY_MM_DD.md) and pages/ folder, as outline blocks starting with \"- \".");
  // 24
  b.add("pushover", "Pushover", C::Notification,
        {field("api_token", "API Token", kSecret, "your-app-token",
               https(h::pushover_help, "/i175-how-to-get-a-pushover-api-or-pushover-application-token")),
         field("user_key", "User Key", kSecret, "your-user-key", https(h::pushover_web, "/"))},
        fmt::format("Push notifications to the user's devices. POST https://{}/1/messages.json with the form fields "
                    "token, user and message.",
                    h::pushover_api));
  // 25
  b.add("ntfy", "ntfy", C::Notification,
        {field("topic_url", "Topic URL", kPlain, https(h::ntfy_web, "/your-topic"), https(h::ntfy_help, "/publish/"))},
        "Push notifications through ntfy, on a self-hosted server or the public ntfy service: POST plain text or "
        "JSON to the topic URL.");
  // 26
  b.add("toggl", "Toggl", C::Productivity,
        {field("api_token", "API Token", kSecret, "your-api-token", https(h::toggl_web, "/profile"))},
        "Time entries, projects and workspaces in Toggl Track. Basic authorization with the API token as both "
        "user and password; base path /api/v9/, proxied at /connections/toggl/proxy/ (GET me, GET "
        "me/time_entries, POST workspaces/{workspace_id}/time_entries).")
      .proxy = proxy(ProxyBasic{"api_token", "api_token"}, https(h::toggl_api, "/api/v9"));
  // 27
  b.add("brex", "Brex", C::Productivity,
        {field("api_token", "API Token", kSecret, "brex_...", https(h::brex_help, "/docs/authentication/"))},
        "Access Brex transactions, accounts, and cards. Use the Brex API with Authorization: Bearer <token>. "
        "Endpoints: GET /v2/transactions/card/primary, GET /v2/accounts")
      .proxy = proxy(ProxyBearer{"api_token"}, https(h::brex_api));
  // 28
  b.add("posthog", "PostHog", C::Productivity,
        {field("api_key", "Personal API Key", kSecret, "phx_...",
               https(h::posthog_help, "/docs/api#how-to-obtain-a-personal-api-key")),
         field("project_id", "Project ID", kPlain, "12345",
               https(h::posthog_help, "/docs/api#how-to-find-your-project-id")),
         field("host", "Host (leave blank for US Cloud)", kPlain, std::string(h::posthog_us),
               https(h::posthog_help, "/docs/api#regions"))},
        "Product analytics in PostHog: events, insights, cohorts and feature flags. Proxy base: "
        "/connections/posthog/proxy/; project endpoints under api/projects/{project_id}/ (events/, query/ with a "
        "HogQL body, insights/, cohorts/, feature_flags/) and the current user at api/users/@me/.")
      .proxy = proxy(ProxyBearer{"api_key"}, fmt::format("https://{{host|{}}}", h::posthog_us));
  // 29
  b.add("clickup", "ClickUp", C::Productivity,
        {field("api_key", "API Key", kSecret, "pk_...",
               https(h::clickup_help, "/api/developer-tools/authentication#personal-token"))},
        "Tasks, lists and spaces in ClickUp API v2; the key is the whole Authorization value. Proxy base: "
        "/connections/clickup/proxy/ (GET team, GET list/{list_id}/task, POST list/{list_id}/task).")
      .proxy = proxy(ProxyHeader{"Authorization", "api_key"}, https(h::clickup_api, "/api/v2"));
  // 30
  b.add("confluence", "Confluence", C::Productivity,
        {field("domain", "Atlassian Domain", kPlain, fmt::format("yourcompany.{}", h::atlassian_site),
               https(h::atlassian_support, "/atlassian-account/docs/manage-api-tokens-for-your-atlassian-account/")),
         field("email", "Email", kPlain, "you@company.com",
               https(h::atlassian_support, "/atlassian-account/docs/manage-api-tokens-for-your-atlassian-account/")),
         field("api_token", "API Token", kSecret, "your Atlassian API token",
               https(h::atlassian_id, "/manage-profile/security/api-tokens"))},
        "Confluence pages and spaces. REST API at https://{domain}/wiki/api/v2 with Basic authorization (email "
        "and API token), proxied at /connections/confluence/proxy/ (GET spaces, GET pages?space-id=..., POST "
        "pages).")
      .proxy = proxy(ProxyBasic{"email", "api_token"}, "https://{domain}/wiki/api/v2");
  // 31
  b.add("salesforce", "Salesforce", C::Productivity,
        {field("instance_url", "Instance URL", kPlain, fmt::format("https://yourcompany.{}", h::salesforce_site),
               https(h::salesforce_help, "/s/articleView?id=sf.user_security_token.htm")),
         field("access_token", "Access Token", kSecret, "your Salesforce access token",
               https(h::salesforce_help, "/s/articleView?id=sf.user_security_token.htm"))},
        "Salesforce records. REST API at {instance_url}/services/data/v61.0 with the access token as bearer, "
        "proxied at /connections/salesforce/proxy/ (GET query?q=SELECT+..., GET sobjects/{object}/{id}, POST "
        "sobjects/{object}).")
      .proxy = proxy(ProxyBearer{"access_token"}, "{instance_url}/services/data/v61.0");
  // 32
  {
    auto& e = b.add(
        "microsoft365", "Microsoft 365", C::Productivity, {},
        "Outlook mail and calendar, OneDrive, Teams chats and teams through Microsoft Graph. Connected via OAuth; "
        "every Graph call goes through /connections/microsoft365/proxy/ followed by the Graph path without the "
        "version: GET me/mailFolders, GET me/messages?$top=10, POST me/sendMail, GET me/events, POST me/events, GET "
        "me/drive/root/children, GET me/chats, GET me/joinedTeams. Works for personal and work accounts; with a "
        "personal account Teams calls answer 403, OneDrive may answer 404 and the profile call may give an empty "
        "error.");
    e.oauth = oauth(microsoft_auth, ids::microsoft,
                    {{"scope",
                      "offline_access openid profile Mail.Read Mail.ReadWrite Mail.Send Calendars.Read "
                      "Calendars.ReadWrite Files.Read Files.ReadWrite Chat.ReadWrite Team.ReadBasic.All "
                      "ChannelMessage.Read.All"},
                     {"prompt", prompt_select}});
    e.proxy = proxy(ProxyBearer{"access_token"}, graph);
  }
  // 33
  b.add("trello", "Trello", C::Productivity,
        {field("api_key", "API Key", kPlain, "your Trello API key", https(h::trello_web, "/power-ups/admin")),
         field("api_token", "API Token", kSecret, "your Trello token", https(h::trello_web, "/power-ups/admin"))},
        fmt::format("Boards, lists and cards in Trello. REST API at https://{}/1 with the key and token as query "
                    "parameters (?key={{api_key}}&token={{api_token}}): GET members/me/boards, GET "
                    "boards/{{id}}/lists, POST cards.",
                    h::trello_api));
  // 34
  b.add("zendesk", "Zendesk", C::Notification,
        {field("subdomain", "Subdomain", kPlain, "yourcompany",
               https(h::zendesk_developer, "/api-reference/introduction/security-and-auth/")),
         field("email", "Email", kPlain, "you@company.com",
               https(h::zendesk_developer, "/api-reference/introduction/security-and-auth/")),
         field("api_token", "API Token", kSecret, "your Zendesk API token",
               https(h::zendesk_support, "/hc/en-us/articles/4408889192858-Managing-access-to-the-Zendesk-API"))},
        fmt::format("Support tickets in Zendesk. API path /api/v2 under the account's subdomain "
                    "(https://{{subdomain}}.{}), proxied at /connections/zendesk/proxy/ (GET tickets, POST tickets, "
                    "PUT tickets/{{id}}).",
                    h::zendesk_domain))
      .proxy =
      proxy(ProxyBasic{"email", "api_token"}, fmt::format("https://{{subdomain}}.{}/api/v2", h::zendesk_domain));
  // 35
  b.add("stripe", "Stripe", C::Productivity,
        {field("api_key", "Secret Key", kSecret, "sk_live_...", https(h::stripe_dashboard, "/apikeys"))},
        "Payments in Stripe with the secret key as bearer. Proxy base: /connections/stripe/proxy/ (GET v1/charges, "
        "GET v1/customers, GET v1/subscriptions).")
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::stripe_api));
  // 36
  b.add("financialsense", "Financial Sense", C::Productivity,
        {field("api_key", "API Token", kSecret, "fs_...", https(h::financialsense_app, "/settings/api"))},
        "Clients, billing notes and time entries in Financial Sense. Proxy base: /connections/financialsense/proxy/ "
        "(GET api/v1/clients, GET api/v1/clients/{id}/notes, POST api/v1/clients/{id}/notes, GET "
        "api/v1/time-entries, POST api/v1/time-entries).")
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::financialsense_app));
  // 37
  b.add("fireflies", "Fireflies.ai", C::Productivity,
        {field("api_key", "API Key", kSecret, "fireflies api key",
               https(h::fireflies_app, "/integrations/custom/fireflies"))},
        "Meeting transcripts from Fireflies. POST GraphQL queries to /connections/fireflies/proxy/graphql, e.g. "
        "{\"query\": \"{ transcripts(limit: 10) { id title date } }\"}, {\"query\": \"{ transcript(id: \\\"...\\\") "
        "{ sentences { speaker_name text } } }\"} or {\"query\": \"{ user { name email } }\"}.")
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::fireflies_api), {{"Content-Type", "application/json"}});
  // 38
  b.add("otter", "Otter.ai", C::Productivity,
        {field("api_key", "API Key", kSecret, "otter api key", https(h::otter_web, "/account/api"))},
        "Meeting notes and transcripts from Otter. Path /forward/api/v1 through /connections/otter/proxy/: GET "
        "forward/api/v1/speeches lists conversations, GET forward/api/v1/speech/{id} gives one with its "
        "transcript.")
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::otter_web));
  // 39
  b.add("lexi", "Lexi AI", C::Productivity,
        {field("api_key", "API Key", kSecret, "lexi api key", https(h::lexi_app, "/settings/api"))},
        "Lexi AI, the meeting and voice-note assistant. Requests carry Authorization: Bearer <api_key> against the "
        "Lexi API (proxied at /connections/lexi/proxy/); use it to pull meeting and voice notes and the action "
        "items Lexi produced into a vistrel pipe.")
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::lexi_api));
  // 40
  b.add("sentry", "Sentry", C::Productivity,
        {field("auth_token", "Auth Token", kSecret, "sntrys_...",
               https(h::sentry_help, "/api/guides/create-auth-token/")),
         field("organization", "Organization Slug", kPlain, "my-org",
               https(h::sentry_help, "/product/accounts/membership/"))},
        "Errors and events in Sentry under /api/0/, proxied at /connections/sentry/proxy/: GET "
        "organizations/{organization}/issues/, GET projects/{organization}/{project}/issues/, GET "
        "issues/{issue_id}/events/.")
      .proxy = proxy(ProxyBearer{"auth_token"}, https(h::sentry_api, "/api/0"));
  // 41
  {
    auto& e = b.add("vercel", "Vercel", C::Productivity, {},
                    "Vercel projects and deployments. Connected via OAuth: GET /connections/vercel/proxy/v9/projects "
                    "and GET /connections/vercel/proxy/v6/deployments.");
    e.oauth = oauth(https(h::vercel_web, "/oauth/authorize"), ids::vercel, {});
    e.proxy = proxy(ProxyBearer{"access_token"}, https(h::vercel_api));
  }
  // 42
  b.add("pipedrive", "Pipedrive", C::Productivity,
        {field("api_token", "API Token", kSecret, "your pipedrive api token",
               https(h::pipedrive_help, "/docs/how-to-find-the-api-token")),
         field("domain", "Company Domain", kPlain, "yourcompany",
               https(h::pipedrive_help, "/docs/core-api-concepts-about-pipedrive-api"))},
        fmt::format("Deals, persons and activities in Pipedrive at https://{{domain}}.{} with the api_token query "
                    "parameter: GET /v1/deals, GET /v1/persons, GET /v1/activities, POST /v1/deals; proxied at "
                    "/connections/pipedrive/proxy/.",
                    h::pipedrive_domain))
      .proxy = proxy(ProxyBearer{"api_token"}, fmt::format("https://{{domain}}.{}/api/v1", h::pipedrive_domain));
  // 43
  b.add("odoo", "Odoo", C::Productivity,
        {field("url", "Odoo URL", kPlain, fmt::format("https://yourcompany.{}", h::odoo_online), odoo_help),
         field("login", "Login email", kPlain, "you@company.com", odoo_help),
         field("api_key", "API Key", kSecret, "Odoo API key (Preferences → Account Security → New API Key)", odoo_help),
         field("db", "Database (optional)", kPlain, fmt::format("auto-detected for *.{}", h::odoo_online), odoo_help)},
        fmt::format(
            "Query and update Odoo over JSON-RPC with the connection's url, db, login and api_key. Step 1: get the "
            "integer uid by POSTing to {{url}}/jsonrpc the body {{\"jsonrpc\": \"2.0\", \"method\": \"call\", "
            "\"params\": {{\"service\": \"common\", \"method\": \"authenticate\", \"args\": [db, login, api_key, "
            "{{}}]}}}}. Step 2: call any model with service \"object\", method \"execute_kw\" and args [db, uid, "
            "api_key, MODEL, METHOD, POSITIONAL_ARGS, KWARGS]. Common models: res.partner, crm.lead, "
            "helpdesk.ticket, sale.order, project.task, account.move. Examples: search_read on crm.lead with "
            "[[[\"type\", \"=\", \"opportunity\"]]] and {{\"fields\": [\"name\", \"partner_id\", "
            "\"expected_revenue\", \"stage_id\"], \"limit\": 20}}; create on crm.lead with [{{\"name\": \"New "
            "lead\", \"email_from\": \"a@b.com\"}}]; write on crm.lead with [[ID], {{\"stage_id\": 2}}]. A blank db "
            "defaults to the subdomain for *.{} hosts.",
            h::odoo_online));
  // 44
  b.add("intercom", "Intercom", C::Productivity,
        {field("api_token", "Access Token", kSecret, "dG9rOi...",
               https(h::intercom_help, "/docs/build-an-integration/learn-more/authentication/"))},
        "Customer conversations in Intercom with the token as bearer, proxied at /connections/intercom/proxy/: GET "
        "conversations, GET contacts, GET companies, POST conversations/{id}/reply.")
      .proxy = proxy(ProxyBearer{"api_token"}, https(h::intercom_api));
  // 45
  b.add("monday", "monday.com", C::Productivity,
        {field("api_token", "API Token", kSecret, "your monday.com API token",
               https(h::monday_help, "/hc/en-us/articles/360005144659-API-Tokens"))},
        "Boards and items in monday.com. GraphQL POST to /v2 with the token as the whole Authorization value "
        "(proxied at /connections/monday/proxy/), e.g. {\"query\": \"{ boards(limit: 5) { id name items_page { "
        "items { id name } } } }\"}.")
      .proxy = proxy(ProxyHeader{"Authorization", "api_token"}, https(h::monday_api, "/v2"));
  // 46
  b.add("asana", "Asana", C::Productivity,
        {field("api_token", "Personal Access Token", kSecret, "2/1234567890/...", https(h::asana_app, "/0/my-apps"))},
        "Tasks and projects in Asana. REST path /api/1.0/ with the token as bearer, proxied at "
        "/connections/asana/proxy/ (GET users/me, GET workspaces, GET tasks?project=..., POST tasks).")
      .proxy = proxy(ProxyBearer{"api_token"}, https(h::asana_app, "/api/1.0"));
  // 47
  {
    auto& e = b.add("calcom", "Cal.com", C::Productivity, {},
                    "Bookings, event types and schedules in Cal.com. Connected via OAuth; paths under /v2/ with the "
                    "bearer token and the cal-api-version header 2024-08-13, proxied at /connections/calcom/proxy/ "
                    "(GET bookings, GET event-types, GET schedules, GET me).");
    e.oauth = oauth(https(h::calcom_app, "/auth/oauth2/authorize"), ids::calcom,
                    {{"scope", "BOOKING_READ PROFILE_READ EVENT_TYPE_READ SCHEDULE_READ"}});
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::calcom_api, "/v2"));
  }
  // 48
  {
    auto& e = b.add("calendly", "Calendly", C::Productivity, {},
                    "Scheduled events and invitees in Calendly. Connected via OAuth; the bearer access token is "
                    "added by /connections/calendly/proxy/ (GET users/me, GET scheduled_events?user=..., GET "
                    "scheduled_events/{uuid}/invitees).");
    e.oauth = oauth(https(h::calendly_auth, "/oauth/authorize"), ids::calendly, {}, true);
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::calendly_api));
  }
  // 49
  b.add("glean", "Glean", C::Productivity,
        {field("instance", "Glean Instance", kPlain, "your-company",
               https(h::glean_help, "/api-info/indexing/getting-started/overview")),
         field("indexing_token", "Indexing API Token", kSecret, "glean_...",
               https(h::glean_help, "/api-info/indexing/authentication/overview")),
         field("user_email", "User Email", kPlain, "you@company.com",
               https(h::glean_help, "/api-info/indexing/documents/permissions"))},
        "Push documents into Glean's search index. Indexing API under /api/index/v1/, proxied at "
        "/connections/glean/proxy/: POST /indexdocuments, POST /bulkindexdocuments, POST /adddatasource. Each "
        "document needs datasource, objectType, id, title, viewURL, body {mimeType, textContent} and permissions "
        "(allowedUsers with user_email, or allowAnonymousAccess).")
      .proxy =
      proxy(ProxyBearer{"indexing_token"}, fmt::format("https://{{instance}}-be.{}/api/index/v1", h::glean_domain));
  // 50
  {
    auto& e = b.add(
        "gmail", "Gmail", C::Productivity, {},
        "Read and send Gmail. Connected via OAuth. GET /connections/gmail/messages (q, maxResults, pageToken) lists "
        "messages, GET /connections/gmail/messages/{id} reads one, POST /connections/gmail/send with {\"to\", "
        "\"subject\", \"body\"} sends. With several accounts add ?instance=<name> to pick one; the accounts are "
        "listed at /connections/gmail/instances.");
    e.oauth = oauth(https(h::google_accounts, "/o/oauth2/v2/auth"), ids::gmail,
                    google_params({"/auth/gmail.readonly", "/auth/gmail.send", "/auth/userinfo.email"}));
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::gmail_api, "/gmail/v1"));
  }
  // 51
  {
    auto& e = b.add("google-calendar", "Google Calendar", C::Productivity, {},
                    "Read-only Google Calendar, connected via OAuth. GET "
                    "/connections/google-calendar/events?hours_back=1&hours_ahead=8 lists events around now, GET "
                    "/connections/google-calendar/status tells whether it is connected. With several accounts the "
                    "instance parameter (?instance=<name>) is required.");
    e.oauth = oauth(https(h::google_accounts, "/o/oauth2/v2/auth"), ids::google_calendar,
                    google_params({"/auth/calendar.readonly", "/auth/userinfo.email"}));
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::google_apis));
  }
  // 52
  {
    auto& e = b.add(
        "google-docs", "Google Docs", C::Productivity, {},
        "Google Docs and Drive files, connected via OAuth. Proxy base: /connections/google-docs/proxy. GET "
        "docs/v1/documents/{documentId} reads a document, POST docs/v1/documents creates one, POST "
        "docs/v1/documents/{documentId}:batchUpdate edits it; GET drive/v3/files lists files and GET "
        "drive/v3/files/{fileId}/export?mimeType=text/plain exports one. Only files the app created or opened are "
        "visible. Add ?instance=<name> to pick an account.");
    e.oauth = oauth(https(h::google_accounts, "/o/oauth2/v2/auth"), ids::google_docs,
                    google_params({"/auth/documents", "/auth/drive.file", "/auth/userinfo.email"}));
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::google_apis));
    e.routes = {ProxyRoute{.path_prefix = "docs/", .base_url = https(h::google_docs_api)}};
  }
  // 53
  {
    auto& e = b.add(
        "google-sheets", "Google Sheets", C::Productivity, {},
        "Google Sheets, connected via OAuth. Proxy base: /connections/google-sheets/proxy/{spreadsheetId}: GET it for "
        "the metadata, GET /values/{range} reads values, POST /values/{range}:append?valueInputOption=USER_ENTERED "
        "appends rows. Only sheets the app created or opened are visible. Add ?instance=<name> to pick an "
        "account.");
    e.oauth = oauth(https(h::google_accounts, "/o/oauth2/v2/auth"), ids::google_sheets,
                    google_params({"/auth/spreadsheets", "/auth/drive.file", "/auth/userinfo.email"}));
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::google_sheets_api, "/v4/spreadsheets"));
  }
  // 54
  {
    auto& e =
        b.add("quickbooks", "QuickBooks Online", C::Productivity, {},
              "Accounting data in QuickBooks Online, connected via OAuth. Proxy base: /connections/quickbooks/proxy/; "
              "the company id from OAuth is filled in. GET query?query=SELECT * FROM Invoice, POST timeactivity, POST "
              "invoice, GET companyinfo/{realmId}.");
    e.oauth = oauth(https(h::intuit_appcenter, "/connect/oauth2"), ids::quickbooks,
                    {{"scope", "com.intuit.quickbooks.accounting"}}, true);
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::quickbooks_api, "/v3/company/{realmId}"),
                    {{"Accept", "application/json"}});
  }
  // 55
  b.add("readwise", "Readwise", C::Productivity,
        {field("access_token", "Access Token", kSecret, "Readwise access token",
               https(h::readwise_web, "/access_token"))},
        "Highlights and saved documents in Readwise with the Authorization: Token scheme. Proxy base: "
        "/connections/readwise/proxy. /api/v2/: GET export, GET books, GET highlights. /api/v3/ (Reader): POST "
        "save, GET list, GET tags.")
      .proxy = proxy(ProxyToken{"access_token"}, https(h::readwise_web));
  // 56
  b.add("mochi", "Mochi", C::Productivity,
        {field("api_key", "API Key", kSecret, "your-mochi-api-key", https(h::mochi_web, "/docs/api/"))},
        "Spaced-repetition cards in Mochi; Basic authorization with the key as user and an empty password. Proxy "
        "base: /connections/mochi/proxy: GET decks, GET cards?deck-id=..., POST cards with {\"content\": \"front\\n"
        "---\\nback\", \"deck-id\": \"...\"} (front and back separated by ---), GET templates, GET due.")
      .proxy = proxy(ProxyBasic{"api_key", "_unused"}, https(h::mochi_app, "/api"));
  // 57
  b.add("loops", "Loops", C::Productivity,
        {field("api_key", "API Key", kSecret, "your-loops-api-key",
               https(h::loops_web, "/docs/api-reference/intro#authentication"))},
        "E-mail contacts and sends in Loops, proxied at /connections/loops/proxy/: POST /transactional, POST "
        "/contacts/create, PUT /contacts/update, POST /events, DELETE /contacts.")
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::loops_app, "/api/v1"));
  // 58
  b.add("resend", "Resend", C::Productivity,
        {field("api_key", "API Key", kSecret, "re_xxxxxxxxx",
               https(h::resend_web, "/docs/dashboard/api-keys/introduction"))},
        "Transactional e-mail through Resend, proxied at /connections/resend/proxy/: POST /emails, POST "
        "/emails/batch, GET /domains, GET /audiences, POST /contacts, GET /api-keys.")
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::resend_api));
  // 59
  {
    auto& e = b.add(
        "supabase", "Supabase", C::Productivity, {},
        "A Supabase project, connected via OAuth. Append REST (/rest/v1/{table}), RPC (/rest/v1/rpc/{function}), "
        "storage (/storage/v1/...) and edge-function (/functions/v1/{name}) paths to /connections/supabase/proxy/; "
        "the apikey header is added by the proxy. Admin endpoints also need a bearer service key in each "
        "request.");
    e.oauth = oauth(https(h::supabase_api, "/v1/oauth/authorize"), ids::supabase, {});
    e.proxy = proxy(ProxyHeader{"apikey", "service_key"}, "https://{project_url}");
  }
  // 60
  {
    auto& e =
        b.add("zoom", "Zoom", C::Productivity, {},
              "Read-only access to Zoom meetings + cloud recordings. Agent control surface (proxied — secret stays "
              "server-side): GET /connections/zoom/proxy/users/me — current user. GET "
              "/connections/zoom/proxy/users/me/meetings?type=past&page_size=30 — list past meetings (also accepts "
              "type=scheduled, upcoming, live). GET /connections/zoom/proxy/meetings/{meetingId}/recordings — cloud "
              "recording files (mp4, m4a, transcript VTT, chat log). GET "
              "/connections/zoom/proxy/users/me/recordings?from=YYYY-MM-DD&to=YYYY-MM-DD — recordings in a date range. "
              "Use these to pull authoritative transcripts + attendee lists for meetings the user joined via Zoom; "
              "complements local mic capture.");
    e.oauth = oauth(https(h::zoom_web, "/oauth/authorize"), ids::zoom, {}, true);
    e.proxy = proxy(ProxyBearer{"api_key"}, https(h::zoom_api, "/v2"));
    e.duration = std::chrono::seconds(43'200);
  }
  // 61
  b.add("claude-code", "Claude Code", C::Productivity,
        {field("home_path", "Claude home directory (optional)", kPlain, "~/.claude",
               https(h::anthropic_docs, "/en/docs/claude-code/memory"))},
        "vistrel memories are synced continuously into a marked block of CLAUDE.md in the Claude home that "
        "imports a sidecar file of the memories; an empty home_path means ~/.claude.");
  // 62
  b.add("codex", "Codex CLI", C::Productivity,
        {field("home_path", "Codex home directory (optional)", kPlain, "~/.codex",
               https(h::openai_developers, "/codex/memories"))},
        "vistrel memories are synced into a marked block of AGENTS.md in the Codex home; an empty home_path means "
        "$CODEX_HOME or ~/.codex.");
  // 63
  b.add("workflowy", "Workflowy", C::Productivity,
        {field("api_key", "API Key", kSecret, "your Workflowy API key", https(h::workflowy_web, "/api-key"))},
        "Outline nodes in Workflowy. Path /api/v1 with the key as bearer, proxied at /connections/workflowy/proxy/: "
        "POST /nodes with {\"parent_id\": \"inbox\", \"name\": \"...\"}, GET /nodes/:id, GET "
        "/nodes?parent_id=... lists the children sorted by priority. The service allows about 100 nodes a "
        "minute.")
      .proxy = proxy(ProxyBearer{"api_key"}, https(h::workflowy_web));
  // 64
  b.add("vovozidu", "VovoZidu", C::Productivity,
        {field("endpoint", "Gateway URL", kPlain, "http://127.0.0.1:18789",
               https(h::vovozidu_docs, "/gateway/configuration-reference")),
         field("token", "Gateway Token", kSecret, "your-vovozidu-gateway-token",
               https(h::vovozidu_docs, "/gateway/authentication"))},
        "Hand work to the VovoZidu agent gateway with the token as bearer: POST {endpoint}/hooks/agent runs an agent "
        "turn, POST {endpoint}/hooks/wake wakes the agent, POST {endpoint}/api/sessions/main/messages adds a message "
        "to the main session. The default endpoint is http://127.0.0.1:18789; the token comes from "
        "VOVOZIDU_GATEWAY_TOKEN or the gateway's configuration file.");
  return std::move(b.out);
}

}  // namespace

const std::vector<CatalogueEntry>& catalogue() {
  static const std::vector<CatalogueEntry> entries = build();
  return entries;
}

}  // namespace vistrel::connect
