#pragma once
// Outside services the engine connects to ("integrations"): the interface, the static records every
// integration hands out, the fixed registry of all 64 and the lookups over it.
//
// An integration is a stateless object; its records are constants that live for the whole process.
// Every integration of the registry is one entry of the catalogue (src/catalogue.cpp: definition,
// fields, OAuth, proxy, routes, root) joined with one credential test, a free function of the
// service's own file:
//
//   src/services/<id>.cpp          (hyphens become "_": google-docs -> src/services/google_docs.cpp)
//   TestTask test_<id>(std::shared_ptr<core::HttpClient> client, Credentials credentials,
//                      SecretStorePtr secret_store);
//
// declared for all 64 in src/services/service_tests.hpp and listed, in registry order, in
// src/registry.cpp. Ownership: the registry, the catalogue, the shared helpers (service_http.hpp),
// required_credential and the email test (src/services/email.cpp) are this library's core; the
// other test bodies under src/services/ (one file per service) belong to the credential-test work
// and start as stubs answering credential_test_unavailable(id). A service file may keep private
// helpers of its own; anything two services share goes into service_http.hpp. Their suite is
// tests/credential_tests_test.cpp (CTest `connect_credential_tests`, label connect; registered by
// this folder's CMakeLists.txt once the file exists). The services' public hosts are build settings
// of the generated header "vistrel/connect/service_hosts.hpp"; tests reach them on the loopback
// fake through connect-to rules, so the defaults stay.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {
class HttpClient;
}
namespace vistrel::secrets {
class SecretStore;
}

namespace vistrel::connect {

// ---- errors ----

enum class IntegrationErrorKind : std::uint8_t {
  unknown_integration,  // no integration has the id
  missing_field,        // "missing required field: {key}"
  invalid_input,        // a credential of the wrong form ("invalid domain: not a host name"), nothing sent
  transport,            // no response (connection, TLS, time-out); the client's text
  status,               // the service answered with a failing status
  decode,               // "error decoding response body"
  service,              // the service answered, and its answer says no
  not_connected,        // an OAuth integration without a usable token ("not connected — ...")
  not_available,        // the credential test is not in this build
  local,                // a local folder or file check failed
  runtime,              // the blocking task failed
};
std::string_view kind_name(IntegrationErrorKind kind);

// The message is the text shown to the user; it never carries a URL, header value or credential.
struct IntegrationError {
  IntegrationErrorKind kind = IntegrationErrorKind::service;
  std::string context;
  std::string message;
  // "[context: ]message"
  std::string to_string() const;
};
static_assert(runtime::ComponentError<IntegrationError>);

IntegrationError integration_error(IntegrationErrorKind kind, std::string message);

// ---- records ----

enum class IntegrationCategory : std::uint8_t { Notification = 0, Productivity = 1 };
// "notification", "productivity"
std::string_view category_name(IntegrationCategory category);

struct CredentialField {
  std::string key;
  std::string label;
  bool secret = false;
  std::string placeholder;
  std::string help_url;
};

struct IntegrationDef {
  std::string id;
  std::string name;
  std::string icon;
  IntegrationCategory category = IntegrationCategory::Productivity;
  std::vector<CredentialField> fields;
  std::string description;
};

using TextPair = std::pair<std::string, std::string>;

struct IntegrationOAuthConfig {
  std::string auth_url;
  std::string client_id;  // a build setting, empty by default: only the record's presence is used
  std::vector<TextPair> extra_params;
  std::optional<std::string> redirect_uri;
};

// How the credential proxy attaches the stored credential. The variant index is the tag.
struct ProxyBearer {
  std::string key;
};
struct ProxyToken {
  std::string key;
};
struct ProxyHeader {
  std::string header;
  std::string key;
};
struct ProxyBasic {
  std::string username_key;
  std::string password_key;
};
// The credentials are part of the base URL template.
struct ProxyInUrl {};
using ProxyAuth = std::variant<ProxyBearer, ProxyToken, ProxyHeader, ProxyBasic, ProxyInUrl>;
// "bearer", "token", "header", "basic", "in_url"
std::string_view proxy_auth_name(const ProxyAuth& auth);

struct ProxyConfig {
  ProxyAuth auth;
  std::string base_url;  // may hold "{name}" and "{name|default}" placeholders
  std::vector<TextPair> extra_headers;
};

struct ProxyRoute {
  std::string path_prefix;  // no leading "/", e.g. "docs/"
  std::string base_url;
};

// ---- the interface ----

// Text keys to JSON values, as the user saved them; only JSON texts count as credentials.
using Credentials = nlohmann::json;
using SecretStorePtr = std::shared_ptr<secrets::SecretStore>;
using HttpClientPtr = std::shared_ptr<core::HttpClient>;
using TestResult = std::expected<std::string, IntegrationError>;
// The pending test: nothing runs until it is awaited; dropping it abandons the check.
using TestTask = boost::asio::awaitable<TestResult>;

class Integration {
 public:
  virtual ~Integration() = default;

  virtual const IntegrationDef& definition() const = 0;
  // Checks the credentials against the service: a short display text, or an error whose text is
  // shown unchanged. The client is the connection manager's shared one; the store serves the
  // OAuth-connected tests' token reads. Stores nothing.
  virtual TestTask test(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) const = 0;
  virtual const IntegrationOAuthConfig* oauth_config() const { return nullptr; }
  // Declared by zoom only (12 h); nothing reads it.
  virtual std::optional<std::chrono::seconds> duration() const { return std::nullopt; }
  virtual const ProxyConfig* proxy_config() const { return nullptr; }
  virtual std::span<const ProxyRoute> extra_proxy_routes() const { return {}; }
  // A private root the service's clients trust besides the usual ones (bee; a build setting).
  virtual std::optional<std::string_view> root_ca_pem() const { return std::nullopt; }
};

using IntegrationHandle = std::shared_ptr<const Integration>;
using IntegrationList = std::vector<IntegrationHandle>;

// ---- registry and lookups ----

inline constexpr std::size_t kIntegrationCount = 64;

// A new list of the 64 handles in registry order (telegram first, vovozidu last).
IntegrationList all_integrations();

// Exact, case-sensitive ids; the first match in list order wins.
std::expected<IntegrationHandle, IntegrationError> find_integration(const IntegrationList& list, std::string_view id);
const IntegrationDef* find_definition(const IntegrationList& list, std::string_view id);
const ProxyConfig* find_proxy_config(const IntegrationList& list, std::string_view id);

// "\n## {name} ({id}[, instance: {instance}])\n"
std::string integration_context_heading(const IntegrationDef& def, const std::optional<std::string>& instance);
// "" without an instance, else "?instance=" and the instance percent-encoded byte by byte
// (unreserved bytes kept, the rest as "%XX").
std::string instance_query_suffix(const std::optional<std::string>& instance);

// ---- what the credential tests share ----

// The credential's text when the map holds the key with a JSON text (unchanged, empty counts);
// else "missing required field: {key}".
std::expected<std::string, IntegrationError> required_credential(const Credentials& credentials, std::string_view key);

// "credential test for {id} is not available in this build yet"
IntegrationError credential_test_unavailable(std::string_view id);
TestResult credential_test_unavailable_result(std::string_view id);

}  // namespace vistrel::connect
