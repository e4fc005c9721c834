#include "vistrel/connect/connection_store.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/vault/aead.hpp"

namespace vistrel::connect {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
constexpr std::string_view kTarget = "vistrel_connect::connections";

ConnectionStoreError store_error(ConnectionStoreErrorKind kind, std::string message) {
  return ConnectionStoreError{.kind = kind, .context = {}, .message = std::move(message)};
}

ConnectionStoreError parse_error(std::string message) {
  return store_error(ConnectionStoreErrorKind::parse, std::move(message));
}

std::expected<SavedConnection, ConnectionStoreError> read_saved_connection(const ordered& value) {
  if (!value.is_object()) return std::unexpected(parse_error("invalid type: expected struct SavedConnection"));
  // The reader refuses repeated keys before this point.
  auto enabled = value.find("enabled");
  if (enabled == value.end()) return std::unexpected(parse_error("missing field `enabled`"));
  if (!enabled->is_boolean()) return std::unexpected(parse_error("invalid type: `enabled` must be a boolean"));
  auto credentials = value.find("credentials");
  if (credentials == value.end()) return std::unexpected(parse_error("missing field `credentials`"));
  if (!credentials->is_object()) return std::unexpected(parse_error("invalid type: `credentials` must be a map"));
  return SavedConnection{.enabled = enabled->get<bool>(), .credentials = json(*credentials)};
}

std::expected<ordered, ConnectionStoreError> parse_text(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::unexpected(parse_error("not UTF-8"));
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected(parse_error(parsed.error().to_string()));
  return std::move(*parsed);
}

ordered saved_connection_value(const SavedConnection& connection) {
  ordered out = ordered::object();
  out["enabled"] = connection.enabled;
  out["credentials"] = ordered(connection.credentials);
  return out;
}

std::int64_t unix_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Moves a file the writers cannot use out of the way, keeping it for the user. A name already
// taken (two in one second) gets ".1", ".2", ...
std::optional<fs::path> quarantine(const fs::path& file) {
  const std::string base = fmt::format("{}.broken-{}", file.string(), unix_secs());
  fs::path target = base;
  std::error_code ec;
  for (int n = 1; fs::exists(target, ec) && n < 1000; ++n) target = fmt::format("{}.{}", base, n);
  fs::rename(file, target, ec);
  if (ec) {
    log::error(kTarget, "connections: could not move the unreadable {} aside: {}", file.string(), ec.message());
    return std::nullopt;
  }
  // It still holds credentials: owner-only, like the file it was.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  log::error(kTarget, "connections: {} could not be read as saved connections; moved it to {}", file.string(),
             target.string());
  return target;
}

}  // namespace

fs::path connections_file_path(const fs::path& data_dir) { return data_dir / kConnectionsFileName; }

std::string_view kind_name(ConnectionStoreErrorKind kind) {
  switch (kind) {
    case ConnectionStoreErrorKind::parse:
      return "parse";
    case ConnectionStoreErrorKind::io:
      return "io";
    case ConnectionStoreErrorKind::secret_store:
      return "secret_store";
  }
  return "unknown";
}

std::string ConnectionStoreError::to_string() const { return context.empty() ? message : context + ": " + message; }

std::expected<SavedConnection, ConnectionStoreError> saved_connection_from_json(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return read_saved_connection(*parsed);
}

std::string saved_connection_to_json(const SavedConnection& connection) {
  return saved_connection_value(connection).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string connection_secret_key(std::string_view connection_key) { return fmt::format("cred:{}", connection_key); }

std::expected<ConnectionMap, ConnectionStoreError> parse_connections(std::string_view text) {
  auto parsed = parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  if (!parsed->is_object()) return std::unexpected(parse_error("invalid type: expected a map of connections"));
  ConnectionMap out;
  out.reserve(parsed->size());
  for (const auto& [key, value] : parsed->items()) {
    auto connection = read_saved_connection(value);
    if (!connection) {
      auto e = std::move(connection).error();
      e.context = key;
      return std::unexpected(std::move(e));
    }
    out.emplace(key, std::move(*connection));
  }
  return out;
}

std::string format_connections(const ConnectionMap& connections) {
  ordered root = ordered::object();
  for (const auto& [key, connection] : connections) root[key] = saved_connection_value(connection);
  return root.dump(2, ' ', false, json::error_handler_t::replace);
}

ConnectionMap load_connections(const fs::path& data_dir) {
  auto file = core::read_whole_file(connections_file_path(data_dir));
  if (file.error) return {};
  auto parsed = parse_connections(file.bytes);
  if (!parsed) return {};
  return std::move(*parsed);
}

std::expected<void, ConnectionStoreError> save_connections(const fs::path& data_dir, const ConnectionMap& connections) {
  auto path = connections_file_path(data_dir);
  if (auto err = core::write_file_atomic(path, format_connections(connections))) {
    return std::unexpected(
        store_error(ConnectionStoreErrorKind::io, fmt::format("{}: {}", path.string(), err->to_string())));
  }
  return {};
}

boost::asio::awaitable<std::expected<void, ConnectionStoreError>> update_connections(fs::path data_dir,
                                                                                     ConnectionChange change) {
  const fs::path path = connections_file_path(data_dir);
  std::optional<ConnectionStoreError> change_error;
  core::FileChange file_change = [&](std::optional<std::string> current) -> std::optional<std::string> {
    ConnectionMap map;
    bool moved_aside = false;
    if (current) {
      auto parsed = parse_connections(*current);
      if (parsed) {
        map = std::move(*parsed);
      } else {
        if (!quarantine(path)) {
          change_error =
              store_error(ConnectionStoreErrorKind::io,
                          fmt::format("{} is not a connections file and could not be moved aside", path.string()));
          return std::nullopt;
        }
        moved_aside = true;
      }
    }
    if (!change(map) && !moved_aside) return std::nullopt;
    return format_connections(map);
  };
  auto result = co_await core::update_file_locked(path, file_change);
  if (result && result->step == core::AtomicStep::read) {
    // A file that cannot even be opened or read (a folder in its place, no permission): move it aside
    // under its own name check and try once more.
    auto again = core::read_whole_file(path);
    if (again.error && again.error != std::errc::no_such_file_or_directory && quarantine(path)) {
      result = co_await core::update_file_locked(path, file_change);
    }
  }
  if (change_error) co_return std::unexpected(std::move(*change_error));
  if (result) {
    co_return std::unexpected(
        store_error(ConnectionStoreErrorKind::io, fmt::format("{}: {}", path.string(), result->to_string())));
  }
  co_return std::expected<void, ConnectionStoreError>{};
}

HttpClientPtr make_connection_client() {
  core::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.follow_redirects = true;
  options.max_redirects = 10;
  return core::curl_http_client(std::move(options));
}

ConnectionManager::ConnectionManager(fs::path data_dir, SecretStorePtr secret_store, HttpClientPtr client)
    : integrations_(all_integrations()),
      data_dir_(std::move(data_dir)),
      client_(client ? std::move(client) : make_connection_client()),
      secret_store_(std::move(secret_store)) {}

std::expected<IntegrationHandle, IntegrationError> ConnectionManager::find_integration(std::string_view id) const {
  return connect::find_integration(integrations_, id);
}

const IntegrationDef* ConnectionManager::find_definition(std::string_view id) const {
  return connect::find_definition(integrations_, id);
}

const ProxyConfig* ConnectionManager::find_proxy_config(std::string_view id) const {
  return connect::find_proxy_config(integrations_, id);
}

TestTask ConnectionManager::test_connection(std::string id, Credentials credentials) const {
  auto found = find_integration(id);
  if (!found) co_return std::unexpected(std::move(found).error());
  IntegrationHandle integration = *found;
  auto result = co_await integration->test(client_, std::move(credentials), secret_store_);
  co_return result;
}

boost::asio::awaitable<std::optional<SavedConnection>> ConnectionManager::read_connection(std::string key) const {
  if (secret_store_) {
    auto raw = co_await secret_store_->get(connection_secret_key(key));
    if (raw && *raw) {
      auto parsed = saved_connection_from_json(vault::as_text(**raw));
      if (parsed) co_return std::move(*parsed);
      log::warn(kTarget, "connections: the stored secret of {} is not a saved connection; reading the file", key);
    } else if (!raw) {
      log::warn(kTarget, "connections: secret store read failed for {}; reading the file: {}", key,
                raw.error().to_string());
    }
  }
  auto map = load_connections(data_dir_);
  auto it = map.find(key);
  if (it == map.end()) co_return std::nullopt;
  co_return std::move(it->second);
}

boost::asio::awaitable<std::expected<void, ConnectionStoreError>> ConnectionManager::save_connection(
    std::string key, const SavedConnection& connection) const {
  if (secret_store_) {
    const std::string text = saved_connection_to_json(connection);
    vault::Bytes bytes(text.begin(), text.end());
    auto stored = co_await secret_store_->set(connection_secret_key(key), std::move(bytes));
    if (!stored)
      co_return std::unexpected(store_error(ConnectionStoreErrorKind::secret_store, stored.error().to_string()));
    co_return std::expected<void, ConnectionStoreError>{};
  }
  ConnectionChange change = [&key, &connection](ConnectionMap& map) {
    map[key] = connection;
    return true;
  };
  auto saved = co_await update_connections(data_dir_, change);
  co_return saved;
}

boost::asio::awaitable<std::expected<void, ConnectionStoreError>> ConnectionManager::remove_connection(
    std::string key) const {
  if (secret_store_) {
    auto erased = co_await secret_store_->erase(connection_secret_key(key));
    if (!erased)
      co_return std::unexpected(store_error(ConnectionStoreErrorKind::secret_store, erased.error().to_string()));
  }
  ConnectionChange change = [&key](ConnectionMap& map) { return map.erase(key) > 0; };
  auto removed = co_await update_connections(data_dir_, change);
  co_return removed;
}

}  // namespace vistrel::connect
