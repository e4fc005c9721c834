#pragma once
// The credential test of every integration, one per service file (src/services/<id>.cpp).
#include "vistrel/connect/integration.hpp"

namespace vistrel::connect::services {

TestTask test_telegram(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_slack(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_discord(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_email(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_todoist(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_teams(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_notion(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_linear(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_perplexity(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_obsidian(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_n8n(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_make(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_zapier(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_github(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_jira(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_granola(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_hubspot(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_bitrix24(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_limitless(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_bee(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_pocket(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_airtable(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_logseq(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_pushover(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_ntfy(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_toggl(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_brex(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_posthog(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_clickup(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_confluence(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_salesforce(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_microsoft365(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_trello(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_zendesk(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_stripe(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_financialsense(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_fireflies(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_otter(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_lexi(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_sentry(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_vercel(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_pipedrive(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_odoo(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_intercom(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_monday(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_asana(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_calcom(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_calendly(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_glean(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_gmail(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_google_calendar(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_google_docs(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_google_sheets(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_quickbooks(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_readwise(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_mochi(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_loops(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_resend(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_supabase(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_zoom(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_claude_code(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_codex(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_workflowy(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);
TestTask test_vovozidu(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store);

}  // namespace vistrel::connect::services
