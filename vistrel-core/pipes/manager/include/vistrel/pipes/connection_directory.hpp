#pragma once
// What the pipes read of the user's connections: the integrations with their OAuth and proxy
// flags, saved credential and OAuth instances, ICS feeds and MCP servers. The connection
// components implement it above this layer; the default answers "nothing connected", so with no
// directory the connection context is empty and every connection a pipe lists is missing.
// Calls may block on files and the secret store: make them from the blocking pool.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vistrel::pipes {

struct ConnectionIntegration {
  std::string id;
  std::string name;         // for display
  std::string description;  // written for the agent: how to use the service
  bool has_oauth = false;
  bool has_proxy = false;  // the local proxy route can reach it
};

// A saved credential record (none for the default instance when `instance` is empty).
struct ConnectionCredentials {
  std::optional<std::string> instance;
  std::map<std::string, nlohmann::json> credentials;  // ascending key order
  bool enabled = false;
};

struct ConnectionIcsFeed {
  std::string name;
  bool enabled = false;
};

struct ConnectionMcpServer {
  std::string id;
  std::string name;
  bool enabled = false;
};

class ConnectionDirectory {
 public:
  virtual ~ConnectionDirectory() = default;
  // The fixed list, in its order.
  virtual std::vector<ConnectionIntegration> integrations() const { return {}; }
  // The saved connection of an integration (its default record), none when nothing is saved.
  virtual std::optional<ConnectionCredentials> saved_credentials(std::string_view /*integration_id*/) const {
    return std::nullopt;
  }
  // Every saved credential instance of an integration.
  virtual std::vector<ConnectionCredentials> credential_instances(std::string_view /*integration_id*/) const {
    return {};
  }
  // The OAuth instances the token store knows (none: the default instance).
  virtual std::vector<std::optional<std::string>> oauth_instances(std::string_view /*integration_id*/) const {
    return {};
  }
  // Whether a token is stored (expiry not considered); a read error counts as none.
  virtual bool has_oauth_token(std::string_view /*integration_id*/,
                               const std::optional<std::string>& /*instance*/) const {
    return false;
  }
  // An unreadable settings store is no entries.
  virtual std::vector<ConnectionIcsFeed> ics_feeds() const { return {}; }
  // The MCP server list, or the reader's error text.
  virtual std::expected<std::vector<ConnectionMcpServer>, std::string> mcp_servers() const {
    return std::vector<ConnectionMcpServer>{};
  }
};

// A connection counts as configured when its record exists, is enabled and holds a credential.
inline bool connection_configured(const std::optional<ConnectionCredentials>& saved) {
  return saved && saved->enabled && !saved->credentials.empty();
}

// The ids, in order, that are not configured.
inline std::vector<std::string> missing_connections(const ConnectionDirectory& directory,
                                                    const std::vector<std::string>& ids) {
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (!connection_configured(directory.saved_credentials(id))) missing.push_back(id);
  }
  return missing;
}

}  // namespace vistrel::pipes
