#pragma once
// Saved connections: connections.json in the data folder (connection key -> SavedConnection) and the
// connection manager that the server and the `connection` command hold.
//
// Readers never fail: a missing, unreadable or malformed file reads as no connections. Writers go
// through update_connections, which reads, changes and replaces the file under the per-file lock
// (process permit plus an flock on "connections.json.lock") and writes it whole through a 0600
// temporary file and a rename, so a crash never leaves a torn file. A writer that finds a file it
// cannot read moves it aside as "connections.json.broken-<unix secs>" first (logged at error), so
// one bad file never silently erases the other connections.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/connect/integration.hpp"
// connection_key ("gmail", "gmail:work") is the token store's, shared with the sync files.
#include "vistrel/connect/oauth/tokens.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::connect {

struct SavedConnection {
  bool enabled = false;
  // Text keys to any JSON value, as the user entered them.
  nlohmann::json credentials = nlohmann::json::object();

  bool operator==(const SavedConnection&) const = default;
};

using ConnectionMap = std::unordered_map<std::string, SavedConnection>;

inline constexpr std::string_view kConnectionsFileName = "connections.json";
std::filesystem::path connections_file_path(const std::filesystem::path& data_dir);

enum class ConnectionStoreErrorKind : std::uint8_t {
  parse,         // not a connections file ("missing field `credentials`", ...)
  io,            // the file system refused (the step and the OS text)
  secret_store,  // the secret store refused a write or a delete
};
std::string_view kind_name(ConnectionStoreErrorKind kind);

struct ConnectionStoreError {
  ConnectionStoreErrorKind kind = ConnectionStoreErrorKind::io;
  std::string context;
  std::string message;
  std::string to_string() const;
};
static_assert(runtime::ComponentError<ConnectionStoreError>);

// ---- one connection ----

// {"enabled": ..., "credentials": {...}}; other keys ignored; a missing or repeated "enabled" or
// "credentials" is an error.
std::expected<SavedConnection, ConnectionStoreError> saved_connection_from_json(std::string_view text);
// Compact, "enabled" first: the secret store's form ("cred:" + connection key).
std::string saved_connection_to_json(const SavedConnection& connection);
std::string connection_secret_key(std::string_view connection_key);  // "cred:" + key

// ---- the file ----

// The file's text as a map; leading and trailing white space allowed, nothing else after it.
std::expected<ConnectionMap, ConnectionStoreError> parse_connections(std::string_view text);
// Two-space indents, one member per line, "{}" for an empty map, no line break at the end; members
// in the map's order.
std::string format_connections(const ConnectionMap& connections);

// Never fails: anything wrong reads as an empty map.
ConnectionMap load_connections(const std::filesystem::path& data_dir);
// Replaces the file whole (0600 temporary, fsync, rename, folder fsync). Prefer update_connections:
// this takes no lock, so it suits only a writer that owns the folder.
std::expected<void, ConnectionStoreError> save_connections(const std::filesystem::path& data_dir,
                                                           const ConnectionMap& connections);

// Load, change, save with no other writer in between (within the process and across processes).
// `change` returns false to leave the file as it is. A file that cannot be read as a connections file
// is first moved to "connections.json.broken-<unix secs>" and the change starts from an empty map.
using ConnectionChange = std::function<bool(ConnectionMap& connections)>;
boost::asio::awaitable<std::expected<void, ConnectionStoreError>> update_connections(std::filesystem::path data_dir,
                                                                                     ConnectionChange change);

// ---- the manager ----

class ConnectionManager {
 public:
  // No client given: a libcurl client of our own with a 30 s limit per request and redirects to
  // http and https only (requests connect within 10 s).
  ConnectionManager(std::filesystem::path data_dir, SecretStorePtr secret_store, HttpClientPtr client = nullptr);

  const IntegrationList& integrations() const { return integrations_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const HttpClientPtr& client() const { return client_; }
  const SecretStorePtr& secret_store() const { return secret_store_; }

  std::expected<IntegrationHandle, IntegrationError> find_integration(std::string_view id) const;
  const IntegrationDef* find_definition(std::string_view id) const;
  const ProxyConfig* find_proxy_config(std::string_view id) const;

  // The integration's test with the manager's client and store; an unknown id is the lookup's error.
  TestTask test_connection(std::string id, Credentials credentials) const;

  // Where a connection lives. With a secret store: saving writes only "cred:<key>" (compact JSON,
  // "enabled" first); reading looks there first and falls back to connections.json when the secret
  // is absent or unreadable; removing deletes the secret and drops the file's entry too. Without
  // one: connections.json only, through update_connections. The connection is borrowed until the
  // result is in.
  boost::asio::awaitable<std::optional<SavedConnection>> read_connection(std::string key) const;
  boost::asio::awaitable<std::expected<void, ConnectionStoreError>> save_connection(
      std::string key, const SavedConnection& connection) const;
  boost::asio::awaitable<std::expected<void, ConnectionStoreError>> remove_connection(std::string key) const;

 private:
  IntegrationList integrations_;
  std::filesystem::path data_dir_;
  HttpClientPtr client_;
  SecretStorePtr secret_store_;
};

// The manager's default client: 30 s per request, redirects (at most 10) to http and https only.
HttpClientPtr make_connection_client();

}  // namespace vistrel::connect
