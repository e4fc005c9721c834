// Every service's credential test against the HTTPS fake: one row per case, each checking what the
// fake received (request line, host, authorisation, headers, content type, body) and the text the
// user sees. The services' production hosts reach the fake through connect-to rules; the OAuth
// rows read tokens from a real sealed secret store; the folder rows work in a temp folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/connect/integration.hpp"
#include "vistrel/connect/oauth/testing.hpp"
#include "vistrel/connect/oauth/tokens.hpp"
#include "vistrel/connect/service_hosts.hpp"
#include "vistrel/connect/testing/fake_upstream.hpp"
#include "vistrel/core/testing/http_routing.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::connect {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using connect::testing::FakeReply;
using connect::testing::FakeRequest;
using connect::testing::FakeUpstream;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::int64_t kNow = 1'900'000'000;
constexpr std::string_view kExchangeHost = "exchange.vistrel.test";
// A host whose connections go to a port nobody listens on.
constexpr std::string_view kDownHost = "down.test";

// ---- what a row expects ----

// One request the fake must have received. `auth` nullopt: no Authorization header at all.
// `content_type` empty: none sent. A JSON content type compares bodies as JSON values.
struct Sent {
  std::string line;
  std::string host;
  std::optional<std::string> auth;
  Headers headers = {};
  std::string content_type = {};
  std::string body = {};
};

struct Want {
  bool ok = true;
  std::string text;
};
Want ok(std::string text) { return {true, std::move(text)}; }
Want fails(std::string text) { return {false, std::move(text)}; }

struct Script {
  std::string method;
  std::string path;
  FakeReply reply;
};

struct Row {
  std::string name;
  std::string id;
  json credentials;
  std::vector<Sent> sent;  // in order; empty: nothing may reach the fake
  Want want;
  FakeReply reply = {};                                   // the answer to any request no script names
  std::vector<std::pair<std::string, json>> tokens = {};  // OAuth slots (integration id, record)
  std::vector<Script> scripts = {};
  // Folder rows: prepares the temp folder; "@ROOT@" in credentials, expected texts and CODEX_HOME
  // stands for it.
  std::function<void(const fs::path&)> setup = {};
  std::optional<std::string> codex_home = {};
  std::function<void(const fs::path&)> after = {};
};

// Failures name the row, not its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

FakeReply answer(int status, std::string body, std::string content_type = "application/json") {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}
FakeReply answer(json body) { return answer(200, body.dump()); }
FakeReply empty_answer(int status) { return answer(status, "", ""); }

std::string basic(std::string_view user_and_password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "Basic ";
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(user_and_password.data());
  const std::size_t n = user_and_password.size();
  for (; i + 2 < n; i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  if (n - i == 1) {
    const unsigned v = b[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (n - i == 2) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string h(std::string_view host) { return std::string(host); }
json token_record(std::string access, std::int64_t expires_in = 3600) {
  return json{{"access_token", std::move(access)}, {"refresh_token", "rt-SECRET"}, {"expires_at", kNow + expires_in}};
}
json with(json base, const json& extra) {
  base.update(extra);
  return base;
}

const std::string kJson = "application/json";
const std::string kForm = "application/x-www-form-urlencoded";

// A Sent for the usual bearer GET.
Sent bearer_get(std::string path, std::string_view host, std::string token, Headers extra = {}) {
  return Sent{.line = "GET " + std::move(path),
              .host = h(host),
              .auth = "Bearer " + std::move(token),
              .headers = std::move(extra)};
}

void make_file(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<Row> rows() {
  std::vector<Row> r;
  auto add = [&r](Row row) { r.push_back(std::move(row)); };

  // ---- key-based services ----
  add({.name = "airtable",
       .id = "airtable",
       .credentials = {{"api_token", "pat-SECRET"}},
       .sent = {bearer_get("/v0/meta/bases", hosts::airtable_api, "pat-SECRET")},
       .want = ok("connected, 2 bases found"),
       .reply = answer(json{{"bases", {json::object(), json::object()}}})});
  add({.name = "airtable_500",
       .id = "airtable",
       .credentials = {{"api_token", "pat-SECRET"}},
       .sent = {bearer_get("/v0/meta/bases", hosts::airtable_api, "pat-SECRET")},
       .want = fails("HTTP status server error (500 Internal Server Error)"),
       .reply = answer(500, "{}")});
  add({.name = "airtable_599_unknown_phrase",
       .id = "airtable",
       .credentials = {{"api_token", "pat-SECRET"}},
       .sent = {bearer_get("/v0/meta/bases", hosts::airtable_api, "pat-SECRET")},
       .want = fails("HTTP status server error (599 <unknown status code>)"),
       .reply = answer(599, "{}")});
  add({.name = "airtable_not_json",
       .id = "airtable",
       .credentials = {{"api_token", "pat-SECRET"}},
       .sent = {bearer_get("/v0/meta/bases", hosts::airtable_api, "pat-SECRET")},
       .want = fails("error decoding response body"),
       .reply = answer(200, "<html>", "text/html")});
  add({.name = "airtable_204_reads_json",
       .id = "airtable",
       .credentials = {{"api_token", "pat-SECRET"}},
       .sent = {bearer_get("/v0/meta/bases", hosts::airtable_api, "pat-SECRET")},
       .want = fails("error decoding response body"),
       .reply = empty_answer(204)});
  add({.name = "airtable_missing",
       .id = "airtable",
       .credentials = {{"api_key", "wrong-key"}},
       .sent = {},
       .want = fails("missing required field: api_token")});

  add({.name = "asana_trimmed",
       .id = "asana",
       .credentials = {{"api_token", " \tasana-SECRET\n"}},
       .sent = {bearer_get("/api/1.0/users/me", hosts::asana_app, "asana-SECRET")},
       .want = ok("connected as Ada"),
       .reply = answer(json{{"data", {{"name", "Ada"}}}})});
  add({.name = "asana_empty_token_rejected",
       .id = "asana",
       .credentials = {{"api_token", ""}},
       .sent = {bearer_get("/api/1.0/users/me", hosts::asana_app, "")},
       .want = fails("Asana API error (401 Unauthorized): Not Authorized"),
       .reply = answer(401, R"({"errors":[{"message":"Not Authorized"}]})")});
  add({.name = "asana_error_without_message",
       .id = "asana",
       .credentials = {{"api_token", "asana-SECRET"}},
       .sent = {bearer_get("/api/1.0/users/me", hosts::asana_app, "asana-SECRET")},
       .want = fails("Asana API error (403 Forbidden): unknown error"),
       .reply = answer(403, R"({"errors":[]})")});
  add({.name = "asana_body_first_not_json",
       .id = "asana",
       .credentials = {{"api_token", "asana-SECRET"}},
       .sent = {bearer_get("/api/1.0/users/me", hosts::asana_app, "asana-SECRET")},
       .want = fails("error decoding response body"),
       .reply = answer(502, "Bad Gateway", "text/plain")});
  add({.name = "asana_no_name",
       .id = "asana",
       .credentials = {{"api_token", "asana-SECRET"}},
       .sent = {bearer_get("/api/1.0/users/me", hosts::asana_app, "asana-SECRET")},
       .want = ok("connected as unknown"),
       .reply = answer(json{{"data", {{"name", nullptr}}}})});

  add({.name = "bitrix24_204",
       .id = "bitrix24",
       .credentials = {{"domain", "portal.test"}, {"user_id", "1"}, {"webhook_secret", "hook-SECRET"}},
       .sent = {{.line = "GET /rest/1/hook-SECRET/app.info.json", .host = "portal.test", .auth = std::nullopt}},
       .want = ok("connected to Bitrix24"),
       .reply = empty_answer(204)});
  add({.name = "bitrix24_segments_encoded",
       .id = "bitrix24",
       .credentials = {{"domain", "portal.test"}, {"user_id", "1/../x"}, {"webhook_secret", "s?x#y%SECRET"}},
       .sent = {{.line = "GET /rest/1%2F..%2Fx/s%3Fx%23y%25SECRET/app.info.json",
                 .host = "portal.test",
                 .auth = std::nullopt}},
       .want = ok("connected to Bitrix24"),
       .reply = empty_answer(200)});
  add({.name = "bitrix24_domain_not_a_host",
       .id = "bitrix24",
       .credentials = {{"domain", "evil.test/x?"}, {"user_id", "1"}, {"webhook_secret", "hook-SECRET"}},
       .sent = {},
       .want = fails("invalid domain: not a host name")});
  add({.name = "bitrix24_domain_with_userinfo",
       .id = "bitrix24",
       .credentials = {{"domain", "portal.test@evil.test"}, {"user_id", "1"}, {"webhook_secret", "hook-SECRET"}},
       .sent = {},
       .want = fails("invalid domain: not a host name")});
  add({.name = "bitrix24_transport_error_hides_url",
       .id = "bitrix24",
       .credentials = {{"domain", h(kDownHost)}, {"user_id", "1"}, {"webhook_secret", "hook-SECRET"}},
       .sent = {},
       .want = fails("Couldn't connect to server")});
  add({.name = "bitrix24_missing_secret",
       .id = "bitrix24",
       .credentials = {{"domain", "portal.test"}, {"user_id", "1"}},
       .sent = {},
       .want = fails("missing required field: webhook_secret")});

  add({.name = "clickup_raw_key",
       .id = "clickup",
       .credentials = {{"api_key", "pk_SECRET"}},
       .sent = {{.line = "GET /api/v2/user", .host = h(hosts::clickup_api), .auth = "pk_SECRET"}},
       .want = ok("connected as ada"),
       .reply = answer(json{{"user", {{"username", "ada"}}}})});
  add({.name = "clickup_404",
       .id = "clickup",
       .credentials = {{"api_key", "pk_SECRET"}},
       .sent = {{.line = "GET /api/v2/user", .host = h(hosts::clickup_api), .auth = "pk_SECRET"}},
       .want = fails("HTTP status client error (404 Not Found)"),
       .reply = answer(404, "{}")});

  add({.name = "confluence_trailing_slashes",
       .id = "confluence",
       .credentials = {{"domain", "acme.atlassian.test///"}, {"email", "a@b.test"}, {"api_token", "conf-SECRET"}},
       .sent = {{.line = "GET /wiki/api/v2/spaces?limit=5",
                 .host = "acme.atlassian.test",
                 .auth = basic("a@b.test:conf-SECRET")}},
       .want = ok("connected \u2014 3 spaces found"),
       .reply = answer(json{{"results", {1, 2, 3}}})});
  add({.name = "confluence_domain_with_path",
       .id = "confluence",
       .credentials = {{"domain", "evil.test/wiki?"}, {"email", "a@b.test"}, {"api_token", "conf-SECRET"}},
       .sent = {},
       .want = fails("invalid domain: not a host name")});

  add({.name = "financialsense_email_only",
       .id = "financialsense",
       .credentials = {{"api_key", "fs-SECRET"}},
       .sent = {bearer_get("/api/v1/me", hosts::financialsense_app, "fs-SECRET")},
       .want = ok("connected \u2014 a@fs.test"),
       .reply = answer(json{{"name", 5}, {"email", "a@fs.test"}})});
  add({.name = "financialsense_success_not_json",
       .id = "financialsense",
       .credentials = {{"api_key", "fs-SECRET"}},
       .sent = {bearer_get("/api/v1/me", hosts::financialsense_app, "fs-SECRET")},
       .want = fails("error decoding response body"),
       .reply = answer(200, "ok", "text/plain")});
  add({.name = "financialsense_403",
       .id = "financialsense",
       .credentials = {{"api_key", "fs-SECRET"}},
       .sent = {bearer_get("/api/v1/me", hosts::financialsense_app, "fs-SECRET")},
       .want = fails("financial sense returned 403 Forbidden: key revoked"),
       .reply = answer(403, "key revoked", "text/plain")});

  const std::string fireflies_query = R"({"query":"{ user { email name } }"})";
  add({.name = "fireflies",
       .id = "fireflies",
       .credentials = {{"api_key", "ff-SECRET"}},
       .sent = {{.line = "POST /graphql",
                 .host = h(hosts::fireflies_api),
                 .auth = "Bearer ff-SECRET",
                 .content_type = kJson,
                 .body = fireflies_query}},
       .want = ok("connected \u2014 Fi (fi@ff.test)"),
       .reply =
           answer(json{{"data", {{"user", {{"email", "fi@ff.test"}, {"name", "Fi"}}}}}, {"errors", json::array()}})});
  add({.name = "fireflies_empty_email",
       .id = "fireflies",
       .credentials = {{"api_key", "ff-SECRET"}},
       .sent = {{.line = "POST /graphql",
                 .host = h(hosts::fireflies_api),
                 .auth = "Bearer ff-SECRET",
                 .content_type = kJson,
                 .body = fireflies_query}},
       .want = ok("connected \u2014 Fi"),
       .reply = answer(json{{"data", {{"user", {{"email", ""}, {"name", "Fi"}}}}}})});
  add({.name = "fireflies_graphql_error",
       .id = "fireflies",
       .credentials = {{"api_key", "ff-SECRET"}},
       .sent = {{.line = "POST /graphql",
                 .host = h(hosts::fireflies_api),
                 .auth = "Bearer ff-SECRET",
                 .content_type = kJson,
                 .body = fireflies_query}},
       .want = fails("fireflies graphql error: bad key"),
       .reply = answer(json{{"errors", {{{"message", "bad key"}}}}})});
  add({.name = "fireflies_500_text",
       .id = "fireflies",
       .credentials = {{"api_key", "ff-SECRET"}},
       .sent = {{.line = "POST /graphql",
                 .host = h(hosts::fireflies_api),
                 .auth = "Bearer ff-SECRET",
                 .content_type = kJson,
                 .body = fireflies_query}},
       .want = fails("fireflies returned 500 Internal Server Error: down"),
       .reply = answer(500, "down", "text/plain")});

  const std::string glean_host = fmt::format("acme-be.{}", hosts::glean_domain);
  add({.name = "glean",
       .id = "glean",
       .credentials = {{"instance", "acme"}, {"indexing_token", "gl-SECRET"}},
       .sent = {bearer_get("/api/index/v1/getdocumentcount", glean_host, "gl-SECRET")},
       .want = ok("connected \u2014 42 documents indexed"),
       .reply = answer(json{{"numDocuments", 42}})});
  add({.name = "glean_negative_count",
       .id = "glean",
       .credentials = {{"instance", "acme"}, {"indexing_token", "gl-SECRET"}},
       .sent = {bearer_get("/api/index/v1/getdocumentcount", glean_host, "gl-SECRET")},
       .want = ok("connected \u2014 0 documents indexed"),
       .reply = answer(json{{"numDocuments", -3}})});
  add({.name = "glean_instance_not_a_host",
       .id = "glean",
       .credentials = {{"instance", "evil.test/x#"}, {"indexing_token", "gl-SECRET"}},
       .sent = {},
       .want = fails("invalid instance: not a host name")});

  add({.name = "granola",
       .id = "granola",
       .credentials = {{"api_key", "gr-SECRET"}},
       .sent = {bearer_get("/v1/notes", hosts::granola_api, "gr-SECRET")},
       .want = ok("connected, found 1 note(s)"),
       .reply = answer(json{{"notes", {json::object()}}})});

  add({.name = "hubspot_204",
       .id = "hubspot",
       .credentials = {{"api_token", "hs-SECRET"}},
       .sent = {bearer_get("/crm/v3/objects/contacts?limit=1", hosts::hubspot_api, "hs-SECRET")},
       .want = ok("connected to HubSpot"),
       .reply = empty_answer(204)});

  add({.name = "intercom_without_app",
       .id = "intercom",
       .credentials = {{"api_token", "ic-SECRET"}},
       .sent = {bearer_get("/me", hosts::intercom_api, "ic-SECRET", {{"Accept", "application/json"}})},
       .want = ok("connected as Ada ()"),
       .reply = answer(json{{"name", "Ada"}})});
  add({.name = "intercom",
       .id = "intercom",
       .credentials = {{"api_token", "ic-SECRET"}},
       .sent = {bearer_get("/me", hosts::intercom_api, "ic-SECRET", {{"Accept", "application/json"}})},
       .want = ok("connected as Ada (Acme)"),
       .reply = answer(json{{"name", "Ada"}, {"app", {{"name", "Acme"}}}})});

  add({.name = "limitless_header_key",
       .id = "limitless",
       .credentials = {{"api_key", "ll-SECRET"}},
       .sent = {{.line = "GET /v1/lifelogs?limit=1",
                 .host = h(hosts::limitless_api),
                 .auth = std::nullopt,
                 .headers = {{"X-API-Key", "ll-SECRET"}}}},
       .want = ok("connected, fetched 2 lifelog(s)"),
       .reply = answer(json{{"lifelogs", {1, 2}}})});

  const std::string linear_query = R"({"query":"{ viewer { id name email } }"})";
  const Sent linear_sent{.line = "POST /graphql",
                         .host = h(hosts::linear_api),
                         .auth = "lin-SECRET",
                         .content_type = kJson,
                         .body = linear_query};
  add({.name = "linear_trimmed_raw_key",
       .id = "linear",
       .credentials = {{"api_key", "  lin-SECRET \n"}},
       .sent = {linear_sent},
       .want = ok("connected as Lin"),
       .reply = answer(json{{"data", {{"viewer", {{"name", "Lin"}}}}}})});
  add({.name = "linear_errors_null",
       .id = "linear",
       .credentials = {{"api_key", "lin-SECRET"}},
       .sent = {linear_sent},
       .want = fails("Linear GraphQL error: GraphQL error"),
       .reply = answer(json{{"data", {{"viewer", {{"name", "Lin"}}}}}, {"errors", nullptr}})});
  add({.name = "linear_graphql_message",
       .id = "linear",
       .credentials = {{"api_key", "lin-SECRET"}},
       .sent = {linear_sent},
       .want = fails("Linear GraphQL error: expired"),
       .reply = answer(json{{"errors", {{{"message", "expired"}}}}})});
  add({.name = "linear_400_error_member",
       .id = "linear",
       .credentials = {{"api_key", "lin-SECRET"}},
       .sent = {linear_sent},
       .want = fails("Linear API error (400 Bad Request): bad key"),
       .reply = answer(400, R"({"error":"bad key","errors":[{"message":"other"}]})")});
  add({.name = "linear_401_errors_member",
       .id = "linear",
       .credentials = {{"api_key", "lin-SECRET"}},
       .sent = {linear_sent},
       .want = fails("Linear API error (401 Unauthorized): other"),
       .reply = answer(401, R"({"errors":[{"message":"other"}]})")});

  add({.name = "loops",
       .id = "loops",
       .credentials = {{"api_key", "lp-SECRET"}},
       .sent = {bearer_get("/api/v1/api-key", hosts::loops_app, "lp-SECRET")},
       .want = ok("connected to Loops (Team)"),
       .reply = answer(json{{"success", true}, {"teamName", "Team"}})});
  add({.name = "loops_success_false",
       .id = "loops",
       .credentials = {{"api_key", "lp-SECRET"}},
       .sent = {bearer_get("/api/v1/api-key", hosts::loops_app, "lp-SECRET")},
       .want = fails(R"(loops api rejected key: {"success":false})"),
       .reply = answer(200, "{ \"success\" : false }\n")});
  add({.name = "loops_success_text",
       .id = "loops",
       .credentials = {{"api_key", "lp-SECRET"}},
       .sent = {bearer_get("/api/v1/api-key", hosts::loops_app, "lp-SECRET")},
       .want = fails(R"(loops api rejected key: {"success":"true"})"),
       .reply = answer(200, R"({"success":"true"})")});

  add({.name = "mochi_basic_empty_password",
       .id = "mochi",
       .credentials = {{"api_key", "mo-SECRET"}},
       .sent = {{.line = "GET /api/decks", .host = h(hosts::mochi_app), .auth = basic("mo-SECRET:")}},
       .want = ok("connected, found 1 deck(s)"),
       .reply = answer(json{{"docs", {1}}})});

  const std::string monday_query = R"({"query":"{ boards(limit:5) { id name } }"})";
  const Sent monday_sent{.line = "POST /v2",
                         .host = h(hosts::monday_api),
                         .auth = "md-SECRET",
                         .content_type = kJson,
                         .body = monday_query};
  add({.name = "monday",
       .id = "monday",
       .credentials = {{"api_token", "md-SECRET"}},
       .sent = {monday_sent},
       .want = ok("authenticated \u2014 2 board(s) found"),
       .reply = answer(json{{"data", {{"boards", {1, 2}}}}})});
  add({.name = "monday_graphql_errors_count_zero",
       .id = "monday",
       .credentials = {{"api_token", "md-SECRET"}},
       .sent = {monday_sent},
       .want = ok("authenticated \u2014 0 board(s) found"),
       .reply = answer(json{{"errors", {{{"message", "no"}}}}})});

  add({.name = "otter_success_not_json",
       .id = "otter",
       .credentials = {{"api_key", "ot-SECRET"}},
       .sent = {bearer_get("/forward/api/v1/user", hosts::otter_web, "ot-SECRET")},
       .want = ok("connected \u2014 authenticated"),
       .reply = answer(200, "welcome", "text/plain")});
  add({.name = "otter_name",
       .id = "otter",
       .credentials = {{"api_key", "ot-SECRET"}},
       .sent = {bearer_get("/forward/api/v1/user", hosts::otter_web, "ot-SECRET")},
       .want = ok("connected \u2014 Otto"),
       .reply = answer(json{{"name", "Otto"}, {"email", "o@t.test"}})});
  add({.name = "otter_401",
       .id = "otter",
       .credentials = {{"api_key", "ot-SECRET"}},
       .sent = {bearer_get("/forward/api/v1/user", hosts::otter_web, "ot-SECRET")},
       .want = fails("otter returned 401 Unauthorized: denied"),
       .reply = answer(401, "denied", "text/plain")});

  add({.name = "perplexity_204",
       .id = "perplexity",
       .credentials = {{"api_key", "px-SECRET"}},
       .sent = {{.line = "POST /chat/completions",
                 .host = h(hosts::perplexity_api),
                 .auth = "Bearer px-SECRET",
                 .content_type = kJson,
                 .body = R"({"model":"sonar","messages":[{"role":"user","content":"ping"}]})"}},
       .want = ok("connected"),
       .reply = empty_answer(204)});

  const std::string pipedrive_host = fmt::format("acme.{}", hosts::pipedrive_domain);
  add({.name = "pipedrive",
       .id = "pipedrive",
       .credentials = {{"api_token", "pd-SECRET"}, {"domain", "acme"}},
       .sent = {{.line = "GET /api/v1/users/me?api_token=pd-SECRET", .host = pipedrive_host, .auth = std::nullopt}},
       .want = ok("connected as Pip"),
       .reply = answer(json{{"data", {{"name", "Pip"}}}})});
  add({.name = "pipedrive_token_encoded",
       .id = "pipedrive",
       .credentials = {{"api_token", "a&b=c#d SECRET"}, {"domain", "acme"}},
       .sent = {{.line = "GET /api/v1/users/me?api_token=a%26b%3Dc%23d%20SECRET",
                 .host = pipedrive_host,
                 .auth = std::nullopt}},
       .want = ok("connected as unknown"),
       .reply = answer(json::object())});
  add({.name = "pipedrive_missing_both",
       .id = "pipedrive",
       .credentials = json::object(),
       .sent = {},
       .want = fails("missing required field: api_token")});
  add({.name = "pipedrive_domain_not_a_host",
       .id = "pipedrive",
       .credentials = {{"api_token", "pd-SECRET"}, {"domain", "evil.test#"}},
       .sent = {},
       .want = fails("invalid domain: not a host name")});
  add({.name = "pipedrive_401_hides_url",
       .id = "pipedrive",
       .credentials = {{"api_token", "pd-SECRET"}, {"domain", "acme"}},
       .sent = {{.line = "GET /api/v1/users/me?api_token=pd-SECRET", .host = pipedrive_host, .auth = std::nullopt}},
       .want = fails("HTTP status client error (401 Unauthorized)"),
       .reply = answer(401, "{}")});

  add({.name = "pocket",
       .id = "pocket",
       .credentials = {{"api_key", "pk-SECRET"}},
       .sent = {bearer_get("/api/v1/public/recordings?limit=1", hosts::pocket_api, "pk-SECRET")},
       .want = ok("connected, 7 recording(s) total"),
       .reply = answer(json{{"pagination", {{"total", 7}}}})});
  add({.name = "pocket_total_fraction",
       .id = "pocket",
       .credentials = {{"api_key", "pk-SECRET"}},
       .sent = {bearer_get("/api/v1/public/recordings?limit=1", hosts::pocket_api, "pk-SECRET")},
       .want = ok("connected, 0 recording(s) total"),
       .reply = answer(json{{"pagination", {{"total", 7.5}}}})});

  add({.name = "posthog_default_host",
       .id = "posthog",
       .credentials = {{"api_key", "ph-SECRET"}, {"project_id", "12"}},
       .sent = {bearer_get("/api/projects/12/", hosts::posthog_us, "ph-SECRET")},
       .want = ok(fmt::format("connected to PostHog project: Proj ({})", hosts::posthog_us)),
       .reply = answer(json{{"name", "Proj"}})});
  add({.name = "posthog_host_trimmed",
       .id = "posthog",
       .credentials = {{"api_key", "ph-SECRET"}, {"project_id", "12"}, {"host", "  eu.posthog.test \t"}},
       .sent = {bearer_get("/api/projects/12/", "eu.posthog.test", "ph-SECRET")},
       .want = ok("connected to PostHog project: unknown (eu.posthog.test)"),
       .reply = answer(json::object())});
  add({.name = "posthog_blank_host",
       .id = "posthog",
       .credentials = {{"api_key", "ph-SECRET"}, {"project_id", "12"}, {"host", "   "}},
       .sent = {bearer_get("/api/projects/12/", hosts::posthog_us, "ph-SECRET")},
       .want = ok(fmt::format("connected to PostHog project: Proj ({})", hosts::posthog_us)),
       .reply = answer(json{{"name", "Proj"}})});
  add({.name = "posthog_project_number",
       .id = "posthog",
       .credentials = {{"api_key", "ph-SECRET"}, {"project_id", 12}},
       .sent = {},
       .want = fails("missing required field: project_id")});
  add({.name = "posthog_project_encoded",
       .id = "posthog",
       .credentials = {{"api_key", "ph-SECRET"}, {"project_id", "1/../../admin?x"}},
       .sent = {bearer_get("/api/projects/1%2F..%2F..%2Fadmin%3Fx/", hosts::posthog_us, "ph-SECRET")},
       .want = ok(fmt::format("connected to PostHog project: unknown ({})", hosts::posthog_us)),
       .reply = answer(json::object())});
  add({.name = "posthog_host_not_a_host",
       .id = "posthog",
       .credentials = {{"api_key", "ph-SECRET"}, {"project_id", "12"}, {"host", "https://evil.test"}},
       .sent = {},
       .want = fails("invalid host: not a host name")});

  add({.name = "pushover_form",
       .id = "pushover",
       .credentials = {{"api_token", "po-SECRET"}, {"user_key", "u k&1"}},
       .sent = {{.line = "POST /1/users/validate.json",
                 .host = h(hosts::pushover_api),
                 .auth = std::nullopt,
                 .content_type = kForm,
                 .body = "token=po-SECRET&user=u+k%261"}},
       .want = ok("connected"),
       .reply = empty_answer(204)});

  add({.name = "readwise_token_scheme",
       .id = "readwise",
       .credentials = {{"access_token", "rw-SECRET"}},
       .sent = {{.line = "GET /api/v2/auth/", .host = h(hosts::readwise_web), .auth = "Token rw-SECRET"}},
       .want = ok("connected to Readwise"),
       .reply = empty_answer(204)});

  add({.name = "resend",
       .id = "resend",
       .credentials = {{"api_key", "re-SECRET"}},
       .sent = {bearer_get("/domains", hosts::resend_api, "re-SECRET")},
       .want = ok("connected to Resend (3 domain(s))"),
       .reply = answer(json{{"data", {1, 2, 3}}})});

  add({.name = "salesforce_trailing_slashes",
       .id = "salesforce",
       .credentials = {{"instance_url", "https://acme.my.salesforce.test//"}, {"access_token", "sf-SECRET"}},
       .sent = {bearer_get("/services/data/v61.0/sobjects", "acme.my.salesforce.test", "sf-SECRET")},
       .want = ok("connected \u2014 1 objects available"),
       .reply = answer(json{{"sobjects", {json::object()}}})});
  add({.name = "salesforce_file_scheme",
       .id = "salesforce",
       .credentials = {{"instance_url", "file:///etc/passwd"}, {"access_token", "sf-SECRET"}},
       .sent = {},
       .want = fails("invalid instance_url: not an http or https URL")});
  add({.name = "salesforce_connection_refused",
       .id = "salesforce",
       .credentials = {{"instance_url", fmt::format("https://{}", kDownHost)}, {"access_token", "sf-SECRET"}},
       .sent = {},
       .want = fails("Couldn't connect to server")});

  add({.name = "sentry",
       .id = "sentry",
       .credentials = {{"auth_token", "se-SECRET"}, {"organization", "my-org"}},
       .sent = {bearer_get("/api/0/organizations/my-org/projects/", hosts::sentry_api, "se-SECRET")},
       .want = ok("connected \u2014 2 project(s) in my-org"),
       .reply = answer(json{1, 2})});
  add({.name = "sentry_organization_encoded",
       .id = "sentry",
       .credentials = {{"auth_token", "se-SECRET"}, {"organization", "a/b?c"}},
       .sent = {bearer_get("/api/0/organizations/a%2Fb%3Fc/projects/", hosts::sentry_api, "se-SECRET")},
       .want = ok("connected \u2014 0 project(s) in a/b?c"),
       .reply = answer(json::object())});

  struct Balance {
    const char* name;
    json available;
    const char* shown;
  };
  const Balance balances[] = {
      {"stripe_5_default_currency", json{{{"amount", 5}}}, "0.05 usd"},
      {"stripe_minus_5", json{{{"amount", -5}, {"currency", "usd"}}}, "-0.05 usd"},
      {"stripe_minus_1234", json{{{"amount", -1234}, {"currency", "eur"}}}, "-12.34 eur"},
      {"stripe_1234", json{{{"amount", 1234}, {"currency", "EUR"}}}, "12.34 EUR"},
      {"stripe_fraction", json{{{"amount", 12.5}, {"currency", "gbp"}}}, "0.00 gbp"},
      {"stripe_beyond_signed", json{{{"amount", 18446744073709551615ull}}}, "0.00 usd"},
      {"stripe_lowest", json{{{"amount", INT64_MIN}}}, "-92233720368547758.08 usd"},
      {"stripe_nothing_available", json::array(), "0.00 usd"},
  };
  for (const auto& b : balances) {
    add({.name = b.name,
         .id = "stripe",
         .credentials = {{"api_key", "sk-SECRET"}},
         .sent = {bearer_get("/v1/balance", hosts::stripe_api, "sk-SECRET")},
         .want = ok(fmt::format("connected \u2014 balance: {}", b.shown)),
         .reply = answer(json{{"available", b.available}})});
  }

  add({.name = "todoist",
       .id = "todoist",
       .credentials = {{"api_token", "td-SECRET"}},
       .sent = {bearer_get("/api/v1/projects", hosts::todoist_api, "td-SECRET")},
       .want = ok("authenticated \u2014 2 projects found"),
       .reply = answer(json{json::object(), json::object()})});
  add({.name = "todoist_object",
       .id = "todoist",
       .credentials = {{"api_token", "td-SECRET"}},
       .sent = {bearer_get("/api/v1/projects", hosts::todoist_api, "td-SECRET")},
       .want = fails("error decoding response body"),
       .reply = answer(json{{"results", json::array()}})});

  add({.name = "toggl_basic_literal_password",
       .id = "toggl",
       .credentials = {{"api_token", "tg-SECRET"}},
       .sent = {{.line = "GET /api/v9/me", .host = h(hosts::toggl_api), .auth = basic("tg-SECRET:api_token")}},
       .want = ok("connected as T G"),
       .reply = answer(json{{"fullname", "T G"}})});

  add({.name = "trello_query_pairs_encoded",
       .id = "trello",
       .credentials = {{"api_key", "k 1"}, {"api_token", "t+SECRET&x"}},
       .sent = {{.line = "GET /1/members/me?key=k+1&token=t%2BSECRET%26x",
                 .host = h(hosts::trello_api),
                 .auth = std::nullopt}},
       .want = ok("connected as Tre"),
       .reply = answer(json{{"fullName", "Tre"}})});
  add({.name = "trello_404_hides_url",
       .id = "trello",
       .credentials = {{"api_key", "k1"}, {"api_token", "tr-SECRET"}},
       .sent = {{.line = "GET /1/members/me?key=k1&token=tr-SECRET",
                 .host = h(hosts::trello_api),
                 .auth = std::nullopt}},
       .want = fails("HTTP status client error (404 Not Found)"),
       .reply = answer(404, "{}")});

  add({.name = "workflowy",
       .id = "workflowy",
       .credentials = {{"api_key", "wf-SECRET"}},
       .sent = {bearer_get("/api/v1/nodes?parent_id=inbox", hosts::workflowy_web, "wf-SECRET")},
       .want = ok("authenticated \u2014 inbox has 3 nodes"),
       .reply = answer(json{1, 2, 3})});
  add({.name = "workflowy_success_not_json",
       .id = "workflowy",
       .credentials = {{"api_key", "wf-SECRET"}},
       .sent = {bearer_get("/api/v1/nodes?parent_id=inbox", hosts::workflowy_web, "wf-SECRET")},
       .want = ok("authenticated \u2014 inbox has 0 nodes"),
       .reply = answer(200, "", "text/plain")});
  add({.name = "workflowy_401",
       .id = "workflowy",
       .credentials = {{"api_key", "wf-SECRET"}},
       .sent = {bearer_get("/api/v1/nodes?parent_id=inbox", hosts::workflowy_web, "wf-SECRET")},
       .want = fails("workflowy auth failed (401 Unauthorized): {\"error\":\"no\"}"),
       .reply = answer(401, R"({"error":"no"})")});

  const std::string zendesk_host = fmt::format("acme.{}", hosts::zendesk_domain);
  add({.name = "zendesk",
       .id = "zendesk",
       .credentials = {{"subdomain", "acme"}, {"email", "z@acme.test"}, {"api_token", "zd-SECRET"}},
       .sent = {{.line = "GET /api/v2/users/me.json",
                 .host = zendesk_host,
                 .auth = basic("z@acme.test/token:zd-SECRET")}},
       .want = ok("connected as Zed"),
       .reply = answer(json{{"user", {{"name", "Zed"}}}})});
  add({.name = "zendesk_missing_all",
       .id = "zendesk",
       .credentials = json::object(),
       .sent = {},
       .want = fails("missing required field: subdomain")});
  add({.name = "zendesk_subdomain_not_a_host",
       .id = "zendesk",
       .credentials = {{"subdomain", "evil.test/"}, {"email", "z@acme.test"}, {"api_token", "zd-SECRET"}},
       .sent = {},
       .want = fails("invalid subdomain: not a host name")});

  // ---- OAuth-connected services ----
  struct Account {
    std::string id;
    std::string path;
    std::string_view host;
    Headers extra;
    json body;
    std::string shown;
  };
  const Account accounts[] = {
      {"gmail",
       "/gmail/v1/users/me/profile",
       hosts::gmail_api,
       {},
       {{"emailAddress", "me@g.test"}},
       "connected as me@g.test"},
      {"google-docs", "/oauth2/v2/userinfo", hosts::google_apis, {}, {{"email", "d@g.test"}}, "connected as d@g.test"},
      {"google-sheets",
       "/oauth2/v2/userinfo",
       hosts::google_apis,
       {},
       {{"email", "s@g.test"}},
       "connected as s@g.test"},
      {"google-calendar",
       "/oauth2/v2/userinfo",
       hosts::google_apis,
       {},
       {{"email", "c@g.test"}},
       "connected as c@g.test"},
      {"microsoft365", "/v1.0/me", hosts::microsoft_graph, {}, {{"displayName", "Mia"}}, "connected as Mia"},
      {"notion",
       "/v1/users/me",
       hosts::notion_api,
       {{"Notion-Version", "2022-06-28"}},
       {{"name", "Nia"}},
       "connected as Nia"},
      {"calcom",
       "/v2/me",
       hosts::calcom_api,
       {{"cal-api-version", "2024-08-13"}},
       {{"data", {{"name", "Cal"}}}},
       "connected as Cal"},
      {"calendly",
       "/users/me",
       hosts::calendly_api,
       {},
       {{"resource", {{"email", "c@cl.test"}}}},
       "connected as c@cl.test"},
      {"github", "/user", hosts::github_api, {{"User-Agent", "vistrel"}}, {{"login", "octo"}}, "connected as octo"},
      {"vercel", "/v9/projects", hosts::vercel_api, {}, {{"projects", {1, 2}}}, "connected \u2014 2 project(s)"},
  };
  for (const auto& a : accounts) {
    add({.name = a.id,
         .id = a.id,
         .credentials = json::object(),
         .sent = {bearer_get(a.path, a.host, "at-SECRET-" + a.id, a.extra)},
         .want = ok(a.shown),
         .reply = answer(a.body),
         .tokens = {{a.id, token_record("at-SECRET-" + a.id)}}});
  }
  struct NotConnected {
    std::string id;
    std::string text;
  };
  const std::string cal_name = find_definition(all_integrations(), "calcom")->name;
  const NotConnected not_connected[] = {
      {"gmail", "not connected \u2014 use 'Connect with Gmail' button"},
      {"google-docs", "not connected \u2014 connect Google Docs in Settings > Connections"},
      {"google-sheets", "not connected \u2014 connect Google Sheets in Settings > Connections"},
      {"google-calendar", "not connected \u2014 use 'Connect Google Calendar' button"},
      {"microsoft365", "not connected \u2014 use 'Connect Microsoft 365' button"},
      {"notion", "not connected \u2014 use 'Connect with Notion' button"},
      {"calcom", fmt::format("not connected \u2014 use 'Connect with {}' button", cal_name)},
      {"calendly", "not connected \u2014 use 'Connect with Calendly' button"},
      {"github", "not connected \u2014 use 'Connect with GitHub' button"},
      {"vercel", "not connected \u2014 use the 'Connect Vercel' button"},
      {"supabase", "not connected \u2014 use 'Connect with Supabase' button"},
      {"quickbooks", "not connected \u2014 connect QuickBooks Online in Settings > Connections"},
      {"slack", "not connected \u2014 use 'Connect with Slack' button"},
  };
  for (const auto& n : not_connected) {
    add({.name = n.id + "_not_connected",
         .id = n.id,
         .credentials = json::object(),
         .sent = {},
         .want = fails(n.text)});
  }
  // The four that never refresh refuse a token with 30 s left; the others refresh it first.
  for (const char* id : {"notion", "calcom", "calendly", "github"}) {
    add({.name = std::string(id) + "_30s_left_not_refreshed",
         .id = id,
         .credentials = json::object(),
         .sent = {},
         .want = fails(std::find_if(std::begin(not_connected), std::end(not_connected),
                                    [&](const NotConnected& n) { return n.id == id; })
                           ->text),
         .tokens = {{id, token_record("at-SECRET-old", 30)}}});
  }
  add({.name = "gmail_refreshes_30s_left",
       .id = "gmail",
       .credentials = json::object(),
       .sent = {{.line = "POST /api/oauth/exchange",
                 .host = h(kExchangeHost),
                 .auth = std::nullopt,
                 .content_type = kJson,
                 .body = R"({"grant_type":"refresh_token","integration_id":"gmail","refresh_token":"rt-SECRET"})"},
                bearer_get("/gmail/v1/users/me/profile", hosts::gmail_api, "at-SECRET-new")},
       .want = ok("connected as me@g.test"),
       .reply = answer(json{{"emailAddress", "me@g.test"}}),
       .tokens = {{"gmail", token_record("at-SECRET-old", 30)}},
       .scripts = {
           {"POST", "/api/oauth/exchange", answer(json{{"access_token", "at-SECRET-new"}, {"expires_in", 3600}})}}});
  add({.name = "gmail_email_not_text",
       .id = "gmail",
       .credentials = json::object(),
       .sent = {bearer_get("/gmail/v1/users/me/profile", hosts::gmail_api, "at-SECRET-g")},
       .want = ok("connected as unknown"),
       .reply = answer(json{{"emailAddress", 7}}),
       .tokens = {{"gmail", token_record("at-SECRET-g")}}});
  add({.name = "gmail_401_keeps_token",
       .id = "gmail",
       .credentials = json::object(),
       .sent = {bearer_get("/gmail/v1/users/me/profile", hosts::gmail_api, "at-SECRET-g")},
       .want = fails("HTTP status client error (401 Unauthorized)"),
       .reply = answer(401, "{}"),
       .tokens = {{"gmail", token_record("at-SECRET-g")}}});
  struct CalCase {
    const char* name;
    json body;
    const char* shown;
  };
  const CalCase cal_cases[] = {
      {"calcom_email_only", {{"data", {{"email", "e@cal.test"}}}}, "connected as e@cal.test"},
      {"calcom_name_null_username", {{"data", {{"name", nullptr}, {"username", "cu"}}}}, "connected as cu"},
      {"calcom_top_level_name", {{"name", "Top"}}, "connected as unknown"},
  };
  for (const auto& c : cal_cases) {
    add({.name = c.name,
         .id = "calcom",
         .credentials = json::object(),
         .sent = {bearer_get("/v2/me", hosts::calcom_api, "at-SECRET-c", {{"cal-api-version", "2024-08-13"}})},
         .want = ok(c.shown),
         .reply = answer(c.body),
         .tokens = {{"calcom", token_record("at-SECRET-c")}}});
  }
  add({.name = "calendly_name_first",
       .id = "calendly",
       .credentials = json::object(),
       .sent = {bearer_get("/users/me", hosts::calendly_api, "at-SECRET-c")},
       .want = ok("connected as Cee"),
       .reply = answer(json{{"resource", {{"name", "Cee"}, {"email", "c@cl.test"}}}}),
       .tokens = {{"calendly", token_record("at-SECRET-c")}}});
  add({.name = "vercel_empty_object",
       .id = "vercel",
       .credentials = json::object(),
       .sent = {bearer_get("/v9/projects", hosts::vercel_api, "at-SECRET-v")},
       .want = ok("connected \u2014 0 project(s)"),
       .reply = answer(json::object()),
       .tokens = {{"vercel", token_record("at-SECRET-v")}}});

  const json supabase_record =
      with(token_record("at-SECRET-sb"), {{"project_url", "proj.supabase.test"}, {"service_key", "sk-SECRET-sb"}});
  add({.name = "supabase",
       .id = "supabase",
       .credentials = json::object(),
       .sent = {bearer_get("/rest/v1/", "proj.supabase.test", "at-SECRET-sb", {{"apikey", "sk-SECRET-sb"}})},
       .want = ok("connected to Supabase (PostgREST)"),
       .reply = answer(json{{"info", {{"version", "12"}}}}),
       .tokens = {{"supabase", supabase_record}}});
  add({.name = "supabase_title",
       .id = "supabase",
       .credentials = json::object(),
       .sent = {bearer_get("/rest/v1/", "proj.supabase.test", "at-SECRET-sb", {{"apikey", "sk-SECRET-sb"}})},
       .want = ok("connected to Supabase (Rest)"),
       .reply = answer(json{{"info", {{"title", "Rest"}}}}),
       .tokens = {{"supabase", supabase_record}}});
  add({.name = "supabase_no_project_url",
       .id = "supabase",
       .credentials = json::object(),
       .sent = {},
       .want = fails("missing project_url in Supabase OAuth metadata"),
       .tokens = {
           {"supabase", with(token_record("at-SECRET-sb"), {{"project_url", 5}, {"service_key", "sk-SECRET"}})}}});
  add({.name = "supabase_no_service_key",
       .id = "supabase",
       .credentials = json::object(),
       .sent = {},
       .want = fails("missing service_key in Supabase OAuth metadata"),
       .tokens = {{"supabase", with(token_record("at-SECRET-sb"), {{"project_url", "proj.supabase.test"}})}}});

  add({.name = "quickbooks",
       .id = "quickbooks",
       .credentials = json::object(),
       .sent = {bearer_get("/v3/company/123/companyinfo/123", hosts::quickbooks_api, "at-SECRET-qb",
                           {{"Accept", "application/json"}})},
       .want = ok("connected to QuickBooks Online \u2014 Acme"),
       .reply = answer(json{{"CompanyInfo", {{"CompanyName", "Acme"}}}}),
       .tokens = {{"quickbooks", with(token_record("at-SECRET-qb"), {{"realmId", "123"}})}}});
  add({.name = "quickbooks_realm_number",
       .id = "quickbooks",
       .credentials = json::object(),
       .sent = {},
       .want = fails("realmId missing \u2014 please reconnect QuickBooks Online"),
       .tokens = {{"quickbooks", with(token_record("at-SECRET-qb"), {{"realmId", 123}})}}});
  add({.name = "quickbooks_no_company_name",
       .id = "quickbooks",
       .credentials = json::object(),
       .sent = {bearer_get("/v3/company/9/companyinfo/9", hosts::quickbooks_api, "at-SECRET-qb",
                           {{"Accept", "application/json"}})},
       .want = ok("connected to QuickBooks Online \u2014 unknown company"),
       .reply = answer(json::object()),
       .tokens = {{"quickbooks", with(token_record("at-SECRET-qb"), {{"realmId", "9"}})}}});

  const std::string slack_hook = "https://hooks.slack.test/services/T1/B1/SECRET";
  const Sent slack_sent{.line = "POST /services/T1/B1/SECRET",
                        .host = "hooks.slack.test",
                        .auth = std::nullopt,
                        .content_type = kJson,
                        .body = R"({"text":"vistrel connected"})"};
  // A long-expired token: the Slack test reads the record, never the expiry.
  const json slack_base = token_record("at-SECRET-sl", -100000);
  add({.name = "slack_channel_only",
       .id = "slack",
       .credentials = json::object(),
       .sent = {slack_sent},
       .want = ok("connected to #general"),
       .reply = answer(json::object()),
       .tokens = {
           {"slack", with(slack_base, {{"incoming_webhook", {{"url", slack_hook}, {"channel", "#general"}}}})}}});
  add({.name = "slack_workspace_and_channel",
       .id = "slack",
       .credentials = json::object(),
       .sent = {slack_sent},
       .want = ok("connected to Acme #picked"),
       .reply = empty_answer(200),
       .tokens = {{"slack", with(slack_base, {{"incoming_webhook", {{"url", slack_hook}, {"channel", "#general"}}},
                                              {"slack_channel", "#picked"},
                                              {"workspace_name", "Acme"},
                                              {"team", {{"name", "Other"}}}})}}});
  add({.name = "slack_team_fallback",
       .id = "slack",
       .credentials = json::object(),
       .sent = {slack_sent},
       .want = ok("connected to Team #general"),
       .reply = empty_answer(200),
       .tokens = {{"slack", with(slack_base, {{"incoming_webhook", {{"url", slack_hook}, {"channel", "#general"}}},
                                              {"team", {{"name", "Team"}}}})}}});
  add({.name = "slack_no_channel",
       .id = "slack",
       .credentials = json::object(),
       .sent = {slack_sent},
       .want = ok("test message sent"),
       .reply = empty_answer(200),
       .tokens = {
           {"slack", with(slack_base, {{"incoming_webhook", {{"url", slack_hook}}}, {"workspace_name", "Acme"}})}}});
  add({.name = "slack_webhook_404",
       .id = "slack",
       .credentials = json::object(),
       .sent = {slack_sent},
       .want = fails("HTTP status client error (404 Not Found)"),
       .reply = answer(404, "no_service", "text/plain"),
       .tokens = {{"slack", with(slack_base, {{"incoming_webhook", {{"url", slack_hook}, {"channel", "#general"}}},
                                              {"workspace_name", "Acme"}})}}});
  add({.name = "slack_no_webhook",
       .id = "slack",
       .credentials = json::object(),
       .sent = {},
       .want = fails("Slack OAuth response did not include an incoming webhook"),
       .tokens = {{"slack", with(slack_base, {{"incoming_webhook", {{"channel", "#general"}}}})}}});

  const std::string teams_hook = "https://acme.webhook.office.test/webhookb2/SECRET";
  add({.name = "teams_oauth_wins_over_webhook",
       .id = "teams",
       .credentials = {{"webhook_url", teams_hook}},
       .sent = {bearer_get("/v1.0/me/joinedTeams", hosts::microsoft_graph, "at-SECRET-t")},
       .want = ok("connected via OAuth \u2014 2 team(s) found"),
       .reply = answer(json{{"value", {1, 2}}}),
       .tokens = {{"teams", token_record("at-SECRET-t")}}});
  add({.name = "teams_webhook_mode",
       .id = "teams",
       .credentials = {{"webhook_url", teams_hook}},
       .sent = {{.line = "POST /webhookb2/SECRET",
                 .host = "acme.webhook.office.test",
                 .auth = std::nullopt,
                 .content_type = kJson,
                 .body = R"({"text":"vistrel connected"})"}},
       .want = ok("test message delivered to Teams channel via webhook"),
       .reply = answer(200, "1", "text/plain")});
  add({.name = "teams_neither",
       .id = "teams",
       .credentials = json::object(),
       .sent = {},
       .want = fails("missing required field: webhook_url")});
  add({.name = "teams_webhook_not_web",
       .id = "teams",
       .credentials = {{"webhook_url", "ftp://acme.test/SECRET"}},
       .sent = {},
       .want = fails("invalid webhook_url: not an http or https URL")});

  // ---- webhooks and messaging ----
  add({.name = "zapier",
       .id = "zapier",
       .credentials = {{"webhook_url", "https://hooks.zapier.test/hooks/catch/1/SECRET/"}},
       .sent = {{.line = "POST /hooks/catch/1/SECRET/",
                 .host = "hooks.zapier.test",
                 .auth = std::nullopt,
                 .content_type = kJson,
                 .body = R"({"source":"vistrel","event":"test","message":"vistrel connected"})"}},
       .want = ok("test event sent to Zapier webhook"),
       .reply = answer(json{{"status", "success"}})});
  add({.name = "zapier_empty_url",
       .id = "zapier",
       .credentials = {{"webhook_url", ""}},
       .sent = {},
       .want = fails("invalid webhook_url: not an http or https URL")});
  add({.name = "zapier_500",
       .id = "zapier",
       .credentials = {{"webhook_url", "https://hooks.zapier.test/h/SECRET"}},
       .sent = {{.line = "POST /h/SECRET",
                 .host = "hooks.zapier.test",
                 .auth = std::nullopt,
                 .content_type = kJson,
                 .body = R"({"source":"vistrel","event":"test","message":"vistrel connected"})"}},
       .want = fails("HTTP status server error (503 Service Unavailable)"),
       .reply = answer(503, "")});
  add({.name = "discord_204",
       .id = "discord",
       .credentials = {{"webhook_url", "https://discord.test/api/webhooks/1/SECRET"}},
       .sent = {{.line = "POST /api/webhooks/1/SECRET",
                 .host = "discord.test",
                 .auth = std::nullopt,
                 .content_type = kJson,
                 .body = R"({"content":"vistrel connected"})"}},
       .want = ok("test message sent"),
       .reply = empty_answer(204)});
  add({.name = "discord_file_url",
       .id = "discord",
       .credentials = {{"webhook_url", "file:///etc/shadow"}},
       .sent = {},
       .want = fails("invalid webhook_url: not an http or https URL")});
  add({.name = "telegram_chat_id_stays_text",
       .id = "telegram",
       .credentials = {{"bot_token", "123:ABC-SECRET"}, {"chat_id", "4242"}},
       .sent = {{.line = "POST /bot123:ABC-SECRET/sendMessage",
                 .host = h(hosts::telegram_api),
                 .auth = std::nullopt,
                 .content_type = kJson,
                 .body = R"({"chat_id":"4242","text":"vistrel connected"})"}},
       .want = ok("test message sent"),
       .reply = answer(json{{"ok", true}})});
  add({.name = "telegram_token_encoded",
       .id = "telegram",
       .credentials = {{"bot_token", "1:A/b?c#SECRET"}, {"chat_id", "-100"}},
       .sent = {{.line = "POST /bot1:A%2Fb%3Fc%23SECRET/sendMessage",
                 .host = h(hosts::telegram_api),
                 .auth = std::nullopt,
                 .content_type = kJson,
                 .body = R"({"chat_id":"-100","text":"vistrel connected"})"}},
       .want = ok("test message sent"),
       .reply = answer(json{{"ok", true}})});
  add({.name = "telegram_chat_id_number",
       .id = "telegram",
       .credentials = {{"bot_token", "1:SECRET"}, {"chat_id", 4242}},
       .sent = {},
       .want = fails("missing required field: chat_id")});
  add({.name = "vovozidu_two_trailing_slashes",
       .id = "vovozidu",
       .credentials = {{"endpoint", "https://gw.vovozidu.test//"}, {"token", "vz-SECRET"}},
       .sent = {{.line = "POST /hooks/wake",
                 .host = "gw.vovozidu.test",
                 .auth = "Bearer vz-SECRET",
                 .content_type = kJson,
                 .body = R"({"text":"vistrel connected","mode":"now"})"}},
       .want = ok("wake event sent to VovoZidu gateway"),
       .reply = answer(json::object())});
  add({.name = "vovozidu_missing_token",
       .id = "vovozidu",
       .credentials = {{"endpoint", "https://gw.vovozidu.test"}},
       .sent = {},
       .want = fails("missing required field: token")});
  add({.name = "vovozidu_not_web",
       .id = "vovozidu",
       .credentials = {{"endpoint", "gopher://gw.test"}, {"token", "vz-SECRET"}},
       .sent = {},
       .want = fails("invalid endpoint: not an http or https URL")});

  // ---- local folders ----
  auto no_probe_left = [](std::string folder) {
    return [folder](const fs::path& root) {
      const fs::path dir = root / folder;
      EXPECT_FALSE(fs::exists(dir / ".vistrel-write-probe"));
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder made for the agent is the owner's alone";
    };
  };
  add({.name = "codex_home_path_tilde_trimmed",
       .id = "codex",
       .credentials = {{"home_path", "  ~/agents/cx  "}},
       .sent = {},
       .want = ok("ready (@ROOT@/agents/cx)"),
       .after = no_probe_left("agents/cx")});
  add({.name = "codex_blank_home_path_uses_env",
       .id = "codex",
       .credentials = {{"home_path", "   "}},
       .sent = {},
       .want = ok("ready (@ROOT@/env-codex)"),
       .codex_home = " @ROOT@/env-codex ",
       .after = no_probe_left("env-codex")});
  add({.name = "codex_default",
       .id = "codex",
       .credentials = json::object(),
       .sent = {},
       .want = ok("ready (@ROOT@/.codex)"),
       .after = no_probe_left(".codex")});
  add({.name = "codex_relative_refused",
       .id = "codex",
       .credentials = {{"home_path", "agents/cx"}},
       .sent = {},
       .want = fails("home path must be absolute: agents/cx"),
       .after = [](const fs::path&) { EXPECT_FALSE(fs::exists("agents")) << "nothing made beside the engine"; }});
  add({.name = "codex_relative_env_refused",
       .id = "codex",
       .credentials = json::object(),
       .sent = {},
       .want = fails("home path must be absolute: cx-home"),
       .codex_home = "cx-home"});
  add({.name = "codex_not_writable",
       .id = "codex",
       .credentials = {{"home_path", "@ROOT@/cx"}},
       .sent = {},
       .want = fails("@ROOT@/cx is not writable: Is a directory"),
       .setup = [](const fs::path& root) { fs::create_directories(root / "cx" / ".vistrel-write-probe"); }});
  add({.name = "codex_cannot_create",
       .id = "codex",
       .credentials = {{"home_path", "@ROOT@/file/cx"}},
       .sent = {},
       .want = fails("cannot create @ROOT@/file/cx: Not a directory"),
       .setup = [](const fs::path& root) { make_file(root / "file"); }});
  add({.name = "codex_existing_folder_keeps_mode",
       .id = "codex",
       .credentials = {{"home_path", "~"}},
       .sent = {},
       .want = ok("ready (@ROOT@)"),
       .setup = [](const fs::path& root) { fs::permissions(root, fs::perms(0755)); },
       .after =
           [](const fs::path& root) { EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms(0755)); }});
  add({.name = "claude_code_ignores_codex_home",
       .id = "claude-code",
       .credentials = json::object(),
       .sent = {},
       .want = ok("ready (@ROOT@/.claude)"),
       .codex_home = "@ROOT@/env-codex",
       .after = no_probe_left(".claude")});
  add({.name = "claude_code_home_path",
       .id = "claude-code",
       .credentials = {{"home_path", "@ROOT@/cc"}},
       .sent = {},
       .want = ok("ready (@ROOT@/cc)"),
       .after = no_probe_left("cc")});

  add({.name = "logseq_missing_path",
       .id = "logseq",
       .credentials = {{"graph_path", "@ROOT@/nope"}},
       .sent = {},
       .want = fails("path does not exist: @ROOT@/nope")});
  add({.name = "logseq_not_a_graph",
       .id = "logseq",
       .credentials = {{"graph_path", "@ROOT@/g"}},
       .sent = {},
       .want = fails("not a Logseq graph (missing logseq/ directory)"),
       .setup = [](const fs::path& root) { fs::create_directories(root / "g"); }});
  add({.name = "logseq_marker_file",
       .id = "logseq",
       .credentials = {{"graph_path", "@ROOT@/g"}},
       .sent = {},
       .want = ok("connected to graph at @ROOT@/g"),
       .setup = [](const fs::path& root) { make_file(root / "g" / "logseq"); }});
  add({.name = "logseq_path_untrimmed",
       .id = "logseq",
       .credentials = {{"graph_path", " @ROOT@/g"}},
       .sent = {},
       .want = fails("path does not exist:  @ROOT@/g"),
       .setup = [](const fs::path& root) { fs::create_directories(root / "g" / "logseq"); }});
  add({.name = "logseq_missing_field",
       .id = "logseq",
       .credentials = {{"vault_path", "@ROOT@"}},
       .sent = {},
       .want = fails("missing required field: graph_path")});

  add({.name = "obsidian_counts_top_level_md",
       .id = "obsidian",
       .credentials = {{"vault_path", "@ROOT@/v"}},
       .sent = {},
       .want = ok("vault found (2 top-level notes)"),
       .setup =
           [](const fs::path& root) {
             const fs::path v = root / "v";
             fs::create_directories(v / ".obsidian");
             make_file(v / "a.md");
             make_file(v / "b.MD");
             make_file(v / "c.txt");
             fs::create_directories(v / "d.md");
             make_file(v / "sub" / "e.md");
           },
       .after = [](const fs::path& root) { EXPECT_FALSE(fs::exists(root / "v" / ".vistrel-test")); }});
  add({.name = "obsidian_missing",
       .id = "obsidian",
       .credentials = {{"vault_path", "@ROOT@/nope"}},
       .sent = {},
       .want = fails("vault path does not exist: @ROOT@/nope")});
  add({.name = "obsidian_file",
       .id = "obsidian",
       .credentials = {{"vault_path", "@ROOT@/f"}},
       .sent = {},
       .want = fails("vault path is not a directory: @ROOT@/f"),
       .setup = [](const fs::path& root) { make_file(root / "f"); }});
  add({.name = "obsidian_no_dot_obsidian",
       .id = "obsidian",
       .credentials = {{"vault_path", "@ROOT@/v"}},
       .sent = {},
       .want = fails("no .obsidian folder found \u2014 are you sure this is an Obsidian vault?"),
       .setup = [](const fs::path& root) { make_file(root / "v" / "a.md"); }});
  add({.name = "obsidian_not_writable",
       .id = "obsidian",
       .credentials = {{"vault_path", "@ROOT@/v"}},
       .sent = {},
       .want = fails("vault is not writable: Is a directory"),
       .setup =
           [](const fs::path& root) {
             fs::create_directories(root / "v" / ".obsidian");
             fs::create_directories(root / "v" / ".vistrel-test");
           },
       .after = [](const fs::path& root) { EXPECT_TRUE(fs::is_directory(root / "v" / ".vistrel-test")); }});
  return r;
}

// The hosts every row may reach: the services' own and the ones rows form from credentials.
std::vector<std::string> fake_hosts() {
  std::set<std::string> out = {h(kExchangeHost),
                               "portal.test",
                               "acme.atlassian.test",
                               "eu.posthog.test",
                               "acme.my.salesforce.test",
                               "proj.supabase.test",
                               "hooks.slack.test",
                               "acme.webhook.office.test",
                               "hooks.zapier.test",
                               "discord.test",
                               "gw.vovozidu.test",
                               fmt::format("acme-be.{}", hosts::glean_domain),
                               fmt::format("acme.{}", hosts::pipedrive_domain),
                               fmt::format("acme.{}", hosts::zendesk_domain)};
  for (std::string_view host :
       {hosts::airtable_api,    hosts::asana_app,     hosts::clickup_api,    hosts::financialsense_app,
        hosts::fireflies_api,   hosts::granola_api,   hosts::hubspot_api,    hosts::intercom_api,
        hosts::limitless_api,   hosts::linear_api,    hosts::loops_app,      hosts::mochi_app,
        hosts::monday_api,      hosts::otter_web,     hosts::perplexity_api, hosts::pocket_api,
        hosts::posthog_us,      hosts::pushover_api,  hosts::readwise_web,   hosts::resend_api,
        hosts::sentry_api,      hosts::stripe_api,    hosts::todoist_api,    hosts::toggl_api,
        hosts::trello_api,      hosts::workflowy_web, hosts::gmail_api,      hosts::google_apis,
        hosts::microsoft_graph, hosts::notion_api,    hosts::calcom_api,     hosts::calendly_api,
        hosts::github_api,      hosts::vercel_api,    hosts::quickbooks_api, hosts::telegram_api}) {
    out.insert(std::string(host));
  }
  return {out.begin(), out.end()};
}

std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed when `a` goes
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class CredentialTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    rt_ = std::move(*runtime::Runtime::create());
    db::PoolOptions o;
    o.path = (dir_.path() / "secrets.sqlite").string();
    o.open.create = true;
    o.max_connections = 2;
    pool_ = **rt_->block_on(db::ConnectionPool::create(o));
    store_ = **rt_->block_on(secrets::SecretStore::open(pool_, vault::Key32::random(), secrets::PlainSecrets::allowed));
    connect::testing::set_oauth_clock([] { return kNow; });
    connect::testing::set_token_exchange_base_url(fmt::format("https://{}", kExchangeHost));
    auto routing = fake_.routing(fake_hosts());
    routing.connect_to.push_back({.host = h(kDownHost), .port = 0, .to_host = "127.0.0.1", .to_port = closed_port()});
    core::HttpClientOptions options;
    options.timeout = std::chrono::seconds(30);
    options.follow_redirects = true;
    client_ = core::testing::routed_client(routing, options);
  }
  void TearDown() override {
    connect::testing::set_oauth_clock({});
    connect::testing::set_token_exchange_base_url(std::nullopt);
    store_.reset();
    pool_->close();
    pool_.reset();
    rt_.reset();
    ::umask(old_umask_);
  }

  std::string rooted(std::string text) const { return replace_all(std::move(text), "@ROOT@", root_.string()); }

  vistrel::testing::TempDir dir_{"connect-credentials"};  // HOME and the data folder point into it
  fs::path root_ = fs::canonical(dir_.path());
  FakeUpstream fake_{{.tls = true, .hosts = fake_hosts()}};
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<db::ConnectionPool> pool_;
  std::shared_ptr<secrets::SecretStore> store_;
  std::shared_ptr<core::HttpClient> client_;
  mode_t old_umask_ = 0;
};

TEST_P(CredentialTest, SendsAndAnswers) {
  const Row& row = GetParam();
  vistrel::testing::ScopedEnv home("HOME", root_.string());
  std::optional<vistrel::testing::ScopedEnv> codex_home;
  if (row.codex_home) {
    codex_home.emplace("CODEX_HOME", rooted(*row.codex_home));
  } else {
    codex_home.emplace("CODEX_HOME", std::nullopt);
  }
  if (row.setup) row.setup(root_);
  for (const auto& [id, record] : row.tokens) {
    ASSERT_TRUE(*rt_->block_on(store_->set_json(oauth_secret_key(id, std::nullopt), record)));
  }
  for (const auto& s : row.scripts) fake_.script(s.method, s.path, s.reply);
  fake_.script("*", "/*", row.reply);

  auto integration = find_integration(all_integrations(), row.id);
  ASSERT_TRUE(integration) << integration.error().to_string();
  const json credentials = json::parse(rooted(row.credentials.dump()));
  auto outcome = rt_->block_on((*integration)->test(client_, credentials, store_));
  ASSERT_TRUE(outcome) << "the runtime failed the task";
  const TestResult& result = *outcome;

  if (row.want.ok) {
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, rooted(row.want.text));
  } else {
    ASSERT_FALSE(result) << "succeeded with: " << *result;
    EXPECT_EQ(result.error().to_string(), rooted(row.want.text));
    // An error text is shown to the user and may land in logs: never a credential or an address.
    EXPECT_THAT(result.error().to_string(), ::testing::Not(::testing::HasSubstr("SECRET")));
    EXPECT_THAT(result.error().to_string(), ::testing::Not(::testing::HasSubstr("https://")));
  }

  const auto got = fake_.requests();
  ASSERT_EQ(got.size(), row.sent.size()) << "requests the fake received";
  for (std::size_t i = 0; i < got.size(); ++i) {
    const FakeRequest& req = got[i];
    const Sent& want = row.sent[i];
    SCOPED_TRACE(fmt::format("request {}: {}", i + 1, req.line()));
    EXPECT_EQ(req.line(), want.line);
    EXPECT_TRUE(req.tls);
    EXPECT_EQ(req.header("Host").value_or(""), want.host);
    EXPECT_EQ(req.sni, want.host) << "the TLS name is the service's";
    if (want.auth) {
      // An empty token goes out as "Bearer " and may arrive without its trailing blank.
      EXPECT_EQ(trim_right(req.header("Authorization").value_or("<none>")), trim_right(*want.auth));
    } else {
      EXPECT_FALSE(req.header("Authorization")) << *req.header("Authorization");
    }
    for (const auto& [name, value] : want.headers) {
      EXPECT_EQ(req.header(name).value_or("<none>"), value) << name;
    }
    if (want.content_type.empty()) {
      EXPECT_FALSE(req.header("Content-Type")) << *req.header("Content-Type");
      EXPECT_EQ(req.body, "");
    } else {
      EXPECT_EQ(req.header("Content-Type").value_or("<none>"), want.content_type);
      if (want.content_type == kJson) {
        EXPECT_EQ(json::parse(req.body, nullptr, false), json::parse(want.body)) << req.body;
      } else {
        EXPECT_EQ(req.body, want.body);
      }
    }
  }
  // A test reads tokens; only a refresh on the way writes one back.
  for (const auto& [id, record] : row.tokens) {
    auto stored = *rt_->block_on(store_->get_json(oauth_secret_key(id, std::nullopt)));
    ASSERT_TRUE(stored && *stored) << id;
    if (row.scripts.empty()) {
      EXPECT_EQ(**stored, record) << id;
    } else {
      EXPECT_EQ((**stored).value("access_token", ""), "at-SECRET-new") << id;
    }
  }
  if (row.after) row.after(root_);
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string out;
  for (char c : info.param.name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

INSTANTIATE_TEST_SUITE_P(Services, CredentialTest, ::testing::ValuesIn(rows()), row_name);

// Every service of the registry that has a credential test of its own appears in the table.
TEST(CredentialTable, CoversEveryTestedService) {
  std::set<std::string> covered;
  for (const auto& row : rows()) covered.insert(row.id);
  const std::set<std::string> elsewhere = {"email", "n8n",  "make", "ntfy", "odoo",
                                           "lexi",  "zoom", "jira", "brex", "bee"};
  for (const auto& integration : all_integrations()) {
    const std::string& id = integration->definition().id;
    if (!elsewhere.contains(id)) {
      EXPECT_TRUE(covered.contains(id)) << id;
    }
  }
}

}  // namespace
}  // namespace vistrel::connect
