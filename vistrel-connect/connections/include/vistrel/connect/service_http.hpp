#pragma once
// What the credential tests share: sending on the blocking pool, the status and body texts, the
// authorisation header forms, the checks of values that go into a URL, and the JSON reading terms
// (text of, count of, whole number of). Error texts never carry a URL, header value or credential.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/connect/integration.hpp"
#include "vistrel/core/http_client.hpp"

namespace vistrel::connect {

// ---- sending and judging ----

// Sends on the blocking pool. No response: kind `transport` with the client's own text (libcurl's,
// "Couldn't connect to server"), never the URL; a refused request (CR/LF in a header) likewise.
// The request is borrowed until the result is in: build it as a named local and await at once (an
// aggregate temporary inside a co_await is what g++ 12 destroys twice, docs/runtime.md).
boost::asio::awaitable<std::expected<core::HttpResponse, IntegrationError>> send_request(
    HttpClientPtr client, const core::HttpRequest& request);

// 400-499: "HTTP status client error (404 Not Found)"; 500-599: "HTTP status server error (...)";
// anything else: none.
std::optional<IntegrationError> status_error(long status);
bool is_success_status(long status);  // 200-299
// "401 Unauthorized", "599 <unknown status code>"
std::string status_text(long status);

// The whole body as JSON, else "error decoding response body" (kind `decode`).
std::expected<nlohmann::json, IntegrationError> read_json_body(const core::HttpResponse& response);
// The whole body as JSON, or none when it is not JSON.
std::optional<nlohmann::json> try_json_body(const core::HttpResponse& response);
// The whole body as text (invalid UTF-8 replaced).
std::string read_text_body(const core::HttpResponse& response);

// ---- headers and bodies ----

std::string bearer_value(std::string_view token);                           // "Bearer t"
std::string basic_value(std::string_view user, std::string_view password);  // "Basic base64(user:password)"
// "a=1&b=x+y": application/x-www-form-urlencoded pairs.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// Compact JSON, as the services receive it.
std::string json_body(const nlohmann::json& value);

// ---- values that go into a URL ----

// Letters, digits, "-" and "."; not empty.
bool is_host_name(std::string_view text);
// required_credential, then the host check: "invalid {key}: not a host name" (kind `invalid_input`).
std::expected<std::string, IntegrationError> host_credential(const Credentials& credentials, std::string_view key);
// A path segment or a query value with every byte outside RFC 3986 pchar percent-encoded, so a
// well-formed value is unchanged and "/", "?", "#" (and "%") cannot move the secret elsewhere.
std::string encode_path_segment(std::string_view text);
std::string encode_query_value(std::string_view text);
// An address typed by the user must be http or https: "invalid {key}: not an http or https URL".
std::expected<std::string, IntegrationError> web_url_credential(const Credentials& credentials, std::string_view key);

// ---- text helpers ----

// Unicode white space removed at both ends.
std::string trim_text(std::string_view text);
// Every "/" at the end removed.
std::string strip_trailing_slashes(std::string_view text);

// ---- JSON reading terms ----

// The value at `path` (members of nested objects), or null when a step is not an object or lacks it.
const nlohmann::json* json_at(const nlohmann::json& root, std::initializer_list<std::string_view> path);
// The first element of an array with at least one element, else null.
const nlohmann::json* json_first(const nlohmann::json* value);
// The text when `value` is a JSON text (empty kept), else the fallback.
std::string text_or(const nlohmann::json* value, std::string_view fallback);
// The element count of an array, else 0.
std::size_t count_of(const nlohmann::json* value);
// An integer from 0 to 2^64-1, else 0.
std::uint64_t whole_number_of(const nlohmann::json* value);

}  // namespace vistrel::connect
