# The outside addresses of the integration catalogue: one build setting per host, defaulting to
# the service's public host. Each becomes the cache variable VISTREL_HOST_<NAME> and the constant
# hosts::<name> of the generated header vistrel/connect/service_hosts.hpp.
# Rows: name (lower case), default host, what it is.
set(_vistrel_service_hosts
  "telegram_api|api.telegram.org|Telegram Bot API"
  "telegram_help|core.telegram.org|Telegram bot documentation"
  "slack_web|slack.com|Slack OAuth page"
  "discord_web|discord.com|Discord webhooks"
  "discord_help|support.discord.com|Discord help centre"
  "email_help|myaccount.google.com|the mail provider's app-password page"
  "todoist_api|api.todoist.com|Todoist API"
  "todoist_help|todoist.com|Todoist help"
  "microsoft_login|login.microsoftonline.com|Microsoft identity platform"
  "microsoft_graph|graph.microsoft.com|Microsoft Graph"
  "teams_webhook|outlook.office.com|Teams incoming webhooks"
  "teams_help|learn.microsoft.com|Microsoft Teams documentation"
  "notion_api|api.notion.com|Notion API"
  "linear_api|api.linear.app|Linear API"
  "linear_help|linear.app|Linear settings"
  "perplexity_api|api.perplexity.ai|Perplexity API"
  "perplexity_help|www.perplexity.ai|Perplexity account pages"
  "obsidian_help|help.obsidian.md|Obsidian help"
  "n8n_help|docs.n8n.io|n8n documentation"
  "make_hook|hook.eu1.make.com|Make webhooks"
  "make_help|www.make.com|Make help"
  "zapier_hooks|hooks.zapier.com|Zapier webhooks"
  "zapier_help|help.zapier.com|Zapier help"
  "github_web|github.com|GitHub OAuth page"
  "github_api|api.github.com|GitHub REST API"
  "atlassian_auth|auth.atlassian.com|Atlassian authorization server"
  "atlassian_api|api.atlassian.com|Atlassian API gateway"
  "atlassian_site|atlassian.net|Atlassian cloud sites"
  "atlassian_support|support.atlassian.com|Atlassian support"
  "atlassian_id|id.atlassian.com|Atlassian account pages"
  "granola_api|public-api.granola.ai|Granola public API"
  "granola_help|www.granola.ai|Granola help centre"
  "hubspot_api|api.hubapi.com|HubSpot API"
  "hubspot_help|knowledge.hubspot.com|HubSpot knowledge base"
  "bitrix24_help|apidocs.bitrix24.com|Bitrix24 API documentation"
  "bitrix24_portal|bitrix24.com|Bitrix24 portals"
  "limitless_api|api.limitless.ai|Limitless API"
  "limitless_help|www.limitless.ai|Limitless developer pages"
  "bee_api|developer-api.bee.computer|Bee developer API"
  "bee_help|docs.bee.computer|Bee documentation"
  "pocket_api|public.heypocketai.com|Pocket public API"
  "pocket_help|docs.heypocketai.com|Pocket documentation"
  "airtable_api|api.airtable.com|Airtable API"
  "airtable_help|airtable.com|Airtable token pages"
  "logseq_help|docs.logseq.com|Logseq documentation"
  "pushover_api|api.pushover.net|Pushover API"
  "pushover_web|pushover.net|Pushover home page"
  "pushover_help|support.pushover.net|Pushover support"
  "ntfy_web|ntfy.sh|ntfy public server"
  "ntfy_help|docs.ntfy.sh|ntfy documentation"
  "toggl_api|api.track.toggl.com|Toggl Track API"
  "toggl_web|track.toggl.com|Toggl Track profile"
  "brex_api|platform.brexapis.com|Brex platform API"
  "brex_help|developer.brex.com|Brex developer documentation"
  "posthog_us|us.posthog.com|PostHog US cloud"
  "posthog_help|posthog.com|PostHog documentation"
  "clickup_api|api.clickup.com|ClickUp API"
  "clickup_help|developer.clickup.com|ClickUp developer documentation"
  "salesforce_site|my.salesforce.com|Salesforce organisation sites"
  "salesforce_help|help.salesforce.com|Salesforce help"
  "trello_api|api.trello.com|Trello REST API"
  "trello_web|trello.com|Trello Power-Up admin"
  "zendesk_domain|zendesk.com|Zendesk account domain"
  "zendesk_developer|developer.zendesk.com|Zendesk developer documentation"
  "zendesk_support|support.zendesk.com|Zendesk help centre"
  "stripe_api|api.stripe.com|Stripe API"
  "stripe_dashboard|dashboard.stripe.com|Stripe dashboard"
  "financialsense_app|app.financialsense.com|Financial Sense application"
  "fireflies_api|api.fireflies.ai|Fireflies API"
  "fireflies_app|app.fireflies.ai|Fireflies application"
  "otter_web|otter.ai|Otter web site"
  "lexi_api|api.lexi.ai|Lexi API"
  "lexi_app|app.lexi.ai|Lexi application"
  "sentry_api|sentry.io|Sentry API"
  "sentry_help|docs.sentry.io|Sentry documentation"
  "vercel_web|vercel.com|Vercel OAuth page"
  "vercel_api|api.vercel.com|Vercel API"
  "pipedrive_domain|pipedrive.com|Pipedrive company domain"
  "pipedrive_help|pipedrive.readme.io|Pipedrive API documentation"
  "odoo_online|odoo.com|Odoo Online domain"
  "odoo_help|www.odoo.com|Odoo documentation"
  "intercom_api|api.intercom.io|Intercom API"
  "intercom_help|developers.intercom.com|Intercom developer documentation"
  "monday_api|api.monday.com|Monday API"
  "monday_help|support.monday.com|Monday support"
  "asana_app|app.asana.com|Asana application"
  "calcom_app|app.cal.com|Cal web application"
  "calcom_api|api.cal.com|Cal API"
  "calendly_auth|auth.calendly.com|Calendly authorization server"
  "calendly_api|api.calendly.com|Calendly API"
  "glean_domain|glean.com|Glean instance domain"
  "glean_help|developers.glean.com|Glean developer documentation"
  "google_accounts|accounts.google.com|Google accounts OAuth page"
  "google_apis|www.googleapis.com|Google APIs (and Google's scope addresses)"
  "gmail_api|gmail.googleapis.com|Gmail API"
  "google_docs_api|docs.googleapis.com|Google Docs API"
  "google_sheets_api|sheets.googleapis.com|Google Sheets API"
  "intuit_appcenter|appcenter.intuit.com|Intuit app centre"
  "quickbooks_api|quickbooks.api.intuit.com|QuickBooks Online API"
  "readwise_web|readwise.io|Readwise"
  "mochi_app|app.mochi.cards|Mochi application"
  "mochi_web|mochi.cards|Mochi documentation"
  "loops_app|app.loops.so|Loops application"
  "loops_web|loops.so|Loops documentation"
  "resend_api|api.resend.com|Resend API"
  "resend_web|resend.com|Resend documentation"
  "supabase_api|api.supabase.com|Supabase management API"
  "zoom_web|zoom.us|Zoom OAuth page"
  "zoom_api|api.zoom.us|Zoom API"
  "anthropic_docs|docs.anthropic.com|Claude Code documentation"
  "openai_developers|developers.openai.com|Codex documentation"
  "workflowy_web|workflowy.com|Workflowy"
  "vovozidu_docs|docs.vovozidu.ai|VovoZidu gateway documentation"
)

set(_hosts_constants "")
set(_hosts_rows "")
foreach(row IN LISTS _vistrel_service_hosts)
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 name)
  list(GET parts 1 default)
  list(GET parts 2 what)
  string(TOUPPER "${name}" upper)
  set(VISTREL_HOST_${upper} "${default}" CACHE STRING "Host of ${what} (integration catalogue)")
  set(value "${VISTREL_HOST_${upper}}")
  if(NOT value MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "VISTREL_HOST_${upper} must be a host name, got \"${value}\"")
  endif()
  string(APPEND _hosts_constants "inline constexpr std::string_view ${name} = \"${value}\";\n")
  string(APPEND _hosts_rows "    ServiceHost{\"VISTREL_HOST_${upper}\", hosts::${name}},\n")
endforeach()

# OAuth client ids (public identifiers registered at each service), the jira audience and bee's
# private root (a PEM file read at configure time): empty unless the build sets them.
set(_vistrel_oauth_clients slack microsoft notion github jira vercel calcom calendly gmail google_calendar
    google_docs google_sheets quickbooks supabase zoom)
set(_oauth_constants "")
foreach(name IN LISTS _vistrel_oauth_clients)
  string(TOUPPER "${name}" upper)
  set(VISTREL_OAUTH_CLIENT_ID_${upper} "" CACHE STRING "Public OAuth client id of ${name} (empty: none)")
  set(value "${VISTREL_OAUTH_CLIENT_ID_${upper}}")
  if(NOT value MATCHES "^[A-Za-z0-9._-]*$")
    message(FATAL_ERROR "VISTREL_OAUTH_CLIENT_ID_${upper} holds characters a client id does not")
  endif()
  string(APPEND _oauth_constants "inline constexpr std::string_view ${name} = \"${value}\";\n")
endforeach()
set(VISTREL_JIRA_OAUTH_AUDIENCE "" CACHE STRING "Audience of jira's OAuth authorization request (empty: none)")
if(NOT VISTREL_JIRA_OAUTH_AUDIENCE MATCHES "^[A-Za-z0-9.-]*$")
  message(FATAL_ERROR "VISTREL_JIRA_OAUTH_AUDIENCE must be a host name")
endif()
set(VISTREL_BEE_ROOT_CA_PEM "" CACHE FILEPATH "PEM file of the private root the Bee developer API is served under (empty: default roots only)")
set(_bee_root "")
if(VISTREL_BEE_ROOT_CA_PEM)
  file(READ "${VISTREL_BEE_ROOT_CA_PEM}" _bee_root)
  if(NOT _bee_root MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "VISTREL_BEE_ROOT_CA_PEM holds no PEM certificate")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VISTREL_BEE_ROOT_CA_PEM}")
endif()
if(NOT DEFINED VISTREL_MAKER_WEB_DOMAIN)
  set(VISTREL_MAKER_WEB_DOMAIN "cloud-listen.invalid" CACHE STRING "Web domain of the maker's cloud")
endif()

set(VISTREL_SERVICE_HOSTS_CONSTANTS "${_hosts_constants}")
set(VISTREL_SERVICE_HOSTS_ROWS "${_hosts_rows}")
set(VISTREL_OAUTH_CLIENT_CONSTANTS "${_oauth_constants}")
set(VISTREL_BEE_ROOT_TEXT "${_bee_root}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/service_hosts.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/vistrel/connect/service_hosts.hpp @ONLY)
