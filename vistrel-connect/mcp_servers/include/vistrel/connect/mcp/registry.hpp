#pragma once
// The registered MCP servers: mcp_servers.json in the data folder (0600, replaced whole through
// the atomic writer under the registry's save lock and the file's own lock), header values in the
// secret store under "mcp:<id>", and what every MCP operation shares: the HTTP client, the
// per-server call locks, the single-flight token refreshes and the live stdio children.
//
//   auto reg = std::make_shared<McpRegistry>(McpRegistry::Options{.data_dir = dir, .secrets = [store] { return store;
//   }}); auto saved = co_await upsert_mcp_server(reg, config, headers);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/connect/mcp/error.hpp"
#include "vistrel/connect/mcp/headers.hpp"
#include "vistrel/engine/api/records.hpp"

namespace vistrel::core {
class HttpClient;
class Child;
}  // namespace vistrel::core
namespace vistrel::runtime {
class Semaphore;
}
namespace vistrel::secrets {
class SecretStore;
}

namespace vistrel::connect {

using McpServerConfig = engine::api::McpServerConfig;
using McpOAuthConfig = engine::api::McpOAuthConfig;
using McpTransport = engine::api::McpTransport;
using McpAuthMode = engine::api::McpAuthMode;

template <class T>
using McpResult = boost::asio::awaitable<std::expected<T, McpError>>;

inline constexpr std::string_view kMcpServersFile = "mcp_servers.json";
inline constexpr std::chrono::seconds kMcpConnectTimeout{10};
inline constexpr std::chrono::seconds kMcpRequestTimeout{300};

// A started stdio child, shared between the operation that owns it and the registry, so that the
// engine's shutdown can end every one still running.
struct LiveStdioChild;

class McpRegistry {
 public:
  struct Options {
    std::filesystem::path data_dir;
    // Null: a client built with the limits above (connect 10 s, 300 s per request).
    std::shared_ptr<core::HttpClient> http;
    // The secret store as it is now (it may open later, at an unlock); null or empty: none.
    std::function<std::shared_ptr<secrets::SecretStore>()> secrets;
    // Shared with whoever else changes the file; null: a new one.
    std::shared_ptr<runtime::Semaphore> save_lock;
  };
  explicit McpRegistry(Options options);
  ~McpRegistry();
  McpRegistry(const McpRegistry&) = delete;
  McpRegistry& operator=(const McpRegistry&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path file_path() const { return data_dir_ / kMcpServersFile; }
  const std::shared_ptr<core::HttpClient>& http() const { return http_; }
  std::shared_ptr<secrets::SecretStore> secrets() const;
  runtime::Semaphore& save_lock() const { return *save_lock_; }

  // Created on first use, kept for the registry's life.
  std::shared_ptr<runtime::Semaphore> call_lock(const std::string& id);
  std::shared_ptr<runtime::Semaphore> refresh_lock(const std::string& id);

  // ---- live stdio children ----
  void track(const std::shared_ptr<LiveStdioChild>& child);
  void untrack(const LiveStdioChild* child);
  std::size_t live_stdio_count() const;
  // Kills the process group of every child still running and reaps it; the count ended.
  std::size_t stop_stdio_servers();

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<core::HttpClient> http_;
  std::function<std::shared_ptr<secrets::SecretStore>()> secrets_;
  std::shared_ptr<runtime::Semaphore> save_lock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<runtime::Semaphore>> call_locks_, refresh_locks_;
  std::map<const LiveStdioChild*, std::weak_ptr<LiveStdioChild>> live_;
};

using McpRegistryPtr = std::shared_ptr<McpRegistry>;

// The MCP client with its limits (for the registry and the route state).
std::shared_ptr<core::HttpClient> make_mcp_http_client();

// ---- the file ----
McpResult<std::vector<McpServerConfig>> load_mcp_servers(std::filesystem::path data_dir);
McpResult<void> save_mcp_servers(std::filesystem::path data_dir, std::vector<McpServerConfig> servers);
// The indented text of the file for a list.
std::string mcp_servers_file_text(const std::vector<McpServerConfig>& servers);
// Read, change and write back under the save lock and the file lock. `change` returns whether
// the list changed (false: nothing is written).
using McpServersChange = std::function<std::expected<bool, McpError>(std::vector<McpServerConfig>&)>;
McpResult<void> update_mcp_servers(McpRegistryPtr registry, McpServersChange change);

McpResult<std::optional<McpServerConfig>> get_mcp_server(McpRegistryPtr registry, std::string id);
// Validates, inserts or replaces (in place) under the save lock, then stores the header values:
// none leaves them, an empty list removes them.
McpResult<McpServerConfig> upsert_mcp_server(McpRegistryPtr registry, McpServerConfig config,
                                             std::optional<McpHeaderList> headers);
// The stored values of the server's header_names, in that order; never fails (warnings).
boost::asio::awaitable<McpHeaderList> mcp_header_values(McpRegistryPtr registry, std::string id);
// The same for a server already read (its header_names as read then).
boost::asio::awaitable<McpHeaderList> mcp_server_header_values(McpRegistryPtr registry, McpServerConfig server);

std::expected<void, McpError> validate_mcp_server_config(const McpServerConfig& config);
std::expected<void, McpError> validate_mcp_http_url(std::string_view url);

// Secret-store keys.
std::string mcp_headers_key(std::string_view id);
std::string mcp_token_key(std::string_view id);
std::string mcp_pending_key(std::string_view state);

// Seconds since the epoch on the runtime's clock (a test's virtual clock moves it).
std::int64_t mcp_unix_now();

}  // namespace vistrel::connect
