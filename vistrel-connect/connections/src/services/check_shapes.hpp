#pragma once
// The shapes the credential tests of the services share: building the one request, the three
// ways of judging the answer (status first, body first, split), and the OAuth token reads with
// the account call most OAuth-connected tests make.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/connect/integration.hpp"
#include "vistrel/connect/service_http.hpp"

namespace vistrel::connect::services {

using Headers = std::vector<std::pair<std::string, std::string>>;
template <class T>
using Checked = std::expected<T, IntegrationError>;

// "https://" + host + path (the path carries its query, if any).
std::string https_url(std::string_view host, std::string_view path);

core::HttpRequest get_request(std::string url, Headers headers);
// POST with a compact JSON body and "Content-Type: application/json".
core::HttpRequest json_post(std::string url, Headers headers, const nlohmann::json& body);
// POST with an application/x-www-form-urlencoded body.
core::HttpRequest form_post(std::string url, Headers headers,
                            const std::vector<std::pair<std::string, std::string>>& form);

// Status first: 400-599 is the status error; nothing else is read.
boost::asio::awaitable<Checked<void>> send_status_first(HttpClientPtr client, core::HttpRequest request);
// Status first, then the whole body as JSON (else "error decoding response body").
boost::asio::awaitable<Checked<nlohmann::json>> send_status_first_json(HttpClientPtr client, core::HttpRequest request);

// Body first: the body must be JSON whatever the status; the caller judges the status.
struct JsonReply {
  long status = 0;
  nlohmann::json body;
};
boost::asio::awaitable<Checked<JsonReply>> send_body_first(HttpClientPtr client, core::HttpRequest request);

// Split: 200-299 reads the body as JSON (one that is not JSON is null, or the decoding error);
// anything else fails with `failure` filled with the status ("401 Unauthorized") and the body text.
enum class UnreadableSuccess { as_null, as_error };
boost::asio::awaitable<Checked<nlohmann::json>> send_split(HttpClientPtr client, core::HttpRequest request,
                                                           UnreadableSuccess unreadable, std::string failure);

// The access token of an OAuth-connected integration (default slot): refreshed when about to
// expire, or only while more than 60 s of it are left. None: `not_connected`, nothing sent.
enum class TokenRead { refresh_if_needed, stored_only };
boost::asio::awaitable<Checked<std::string>> oauth_access_token(HttpClientPtr client, SecretStorePtr store,
                                                                std::string integration_id, TokenRead how,
                                                                std::string not_connected);

// The common path of the account tests: the token, one GET with it as bearer (plus `extra`),
// status first, the JSON body, then `result(body)`.
struct AccountCheck {
  std::string integration_id;
  TokenRead how = TokenRead::refresh_if_needed;
  std::string not_connected;
  std::string url;
  Headers extra;
  std::function<std::string(const nlohmann::json&)> result;
};
boost::asio::awaitable<TestResult> run_account_check(HttpClientPtr client, SecretStorePtr store, AccountCheck check);

// `errors`[0].`message` of a GraphQL or REST error body, else null.
const nlohmann::json* first_error_message(const nlohmann::json& body);

// The first candidate that is a JSON text, else the fallback.
std::string first_text(std::initializer_list<const nlohmann::json*> candidates, std::string_view fallback);

// The message senders: POST `body` to `url`, status first, body not read.
boost::asio::awaitable<Checked<void>> post_json_status_first(HttpClientPtr client, std::string url, Headers headers,
                                                             const nlohmann::json& body);

}  // namespace vistrel::connect::services
