#pragma once
// The token store of OAuth-connected integrations. One record (a free-form JSON object) per
// integration and slot: the default slot, or a named instance (one per connected account). A slot
// lives in the secret store under "oauth:<id>[:<instance>]", or in the plaintext file
// "<data folder>/<id>[:<instance>]-oauth.json" when no store is given; a file found while a store
// is given moves into the store on first read. Expired access tokens are refreshed through the
// maker's token-exchange endpoint (single-flight per slot within the process).
//
// Ids are [a-z0-9-]+; instances must not hold "/", "\", NUL or control characters and are at most
// 200 bytes. Anything else names no slot: reads see an empty slot, writes and deletes fail.
// Tokens never reach a log line or an error text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

enum class OAuthErrorKind : std::uint8_t {
  invalid_name,  // an id or instance that names no slot
  io,            // a token file operation failed
  secret_store,  // the secret store refused a write
  transport,     // the exchange request was not sent or got no reply
  exchange,      // the exchange endpoint answered with an error or an unusable body
  not_found,     // no record, or no refresh token
  not_configured,
};
std::string_view kind_name(OAuthErrorKind kind);

struct OAuthError {
  OAuthErrorKind kind = OAuthErrorKind::io;
  std::string context;
  std::string message;
  std::optional<std::string> cause;
  // "[context: ]message[: cause]"
  std::string to_string() const;
};
static_assert(runtime::ComponentError<OAuthError>);

using StoredOAuthToken = nlohmann::json;
// nullopt: the default slot.
using OAuthInstance = std::optional<std::string>;
using SecretStorePtr = std::shared_ptr<secrets::SecretStore>;

struct OAuthLookup {
  StoredOAuthToken record;
  OAuthInstance instance;  // the slot the record was found in
};

// Operations that touch storage.
boost::asio::awaitable<std::optional<std::string>> get_valid_oauth_token(std::shared_ptr<core::HttpClient> client,
                                                                         std::string integration_id,
                                                                         SecretStorePtr store, OAuthInstance instance);
boost::asio::awaitable<std::optional<std::string>> read_oauth_access_token(std::string integration_id,
                                                                           SecretStorePtr store,
                                                                           OAuthInstance instance);
// The default slot's plaintext file only (for the command line).
boost::asio::awaitable<std::optional<std::string>> read_file_oauth_access_token(std::string integration_id);
boost::asio::awaitable<std::optional<StoredOAuthToken>> load_oauth_token(std::string integration_id,
                                                                         SecretStorePtr store, OAuthInstance instance);
boost::asio::awaitable<std::optional<OAuthLookup>> lookup_oauth_token(std::string integration_id, SecretStorePtr store,
                                                                      OAuthInstance instance);
// Exactly that slot; migrates a plaintext file into the store.
boost::asio::awaitable<std::optional<StoredOAuthToken>> read_stored_oauth_token(std::string integration_id,
                                                                                SecretStorePtr store,
                                                                                OAuthInstance instance);
boost::asio::awaitable<bool> is_oauth_connected(std::string integration_id, SecretStorePtr store,
                                                OAuthInstance instance);
// Store slots first, then slots known only from files; each once.
boost::asio::awaitable<std::vector<OAuthInstance>> list_oauth_instances(std::string integration_id,
                                                                        SecretStorePtr store);
boost::asio::awaitable<std::string> describe_oauth_instances(std::string integration_id, std::string display_name,
                                                             SecretStorePtr store, OAuthInstance instance);

// Pure helpers.
bool is_oauth_token_recoverable(const StoredOAuthToken& record);
std::string oauth_secret_key(std::string_view integration_id, const OAuthInstance& instance);
// "gmail", "gmail:work": the key of the slot in the connection sync files.
std::string connection_key(std::string_view integration_id, const OAuthInstance& instance);
// Refuses ids and instances that name no slot ("invalid instance name: {}").
std::expected<std::filesystem::path, OAuthError> oauth_token_file_path(std::string_view integration_id,
                                                                       const OAuthInstance& instance);
// A missing file is success.
std::expected<void, OAuthError> remove_file_if_present(const std::filesystem::path& path);
// Two-space indented JSON, written 0600 through the atomic writer (parents created).
std::expected<void, OAuthError> write_oauth_token_file(const std::filesystem::path& path,
                                                       const StoredOAuthToken& record);
bool is_invalid_grant(long status, std::string_view body);
StoredOAuthToken merge_refresh_response(StoredOAuthToken stored, const nlohmann::json& response);

// The id and instance checks of the rules above.
bool is_valid_integration_id(std::string_view id);
bool is_valid_instance_name(std::string_view instance);

}  // namespace vistrel::connect
