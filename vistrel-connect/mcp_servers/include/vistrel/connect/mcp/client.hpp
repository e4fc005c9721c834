#pragma once
// The MCP client (JSON-RPC 2.0, revision "2024-11-05"): one short session per operation, over a
// child's standard input and output or over HTTP POSTs answered with JSON or an event stream.
//
// A stdio server runs as the leader of its own process group with the engine's environment less
// every VISTREL_* variable and the engine's own credentials, plus its configured `env`; the group
// is killed and the child reaped when the operation ends, fails or is abandoned.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vistrel/connect/mcp/registry.hpp"

namespace vistrel::connect {

using McpJson = nlohmann::ordered_json;
using McpEnv = std::map<std::string, std::string>;

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  friend bool operator==(const McpTool&, const McpTool&) = default;
};
// {"name", "description"?}
McpJson mcp_tool_json(const McpTool& tool);

inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";
inline constexpr std::string_view kMcpClientName = "vistrel";
inline constexpr std::string_view kMcpClientVersion = "0.4.15";

// The time limits of the sessions; tests shorten them.
struct McpLimits {
  std::chrono::milliseconds stdio_list{30'000};
  std::chrono::milliseconds http_list{20'000};
  std::chrono::milliseconds call_initialize{20'000};
  std::chrono::milliseconds stdio_call{300'000};
  std::chrono::milliseconds notify{5'000};
  std::chrono::milliseconds stderr_settle{80};
};
const McpLimits& mcp_limits();
void set_mcp_limits(McpLimits limits);  // tests only

// ---- stdio ----
class StdioMcpProcess;
struct StdioMcpHandle {
  std::unique_ptr<StdioMcpProcess> process;
  StdioMcpHandle();
  StdioMcpHandle(StdioMcpHandle&&) noexcept;
  StdioMcpHandle& operator=(StdioMcpHandle&&) noexcept;
  ~StdioMcpHandle();  // kills the group and reaps, on the blocking pool when there is one
};
// `registry` (may be null) tracks the child for the engine's shutdown.
McpResult<StdioMcpHandle> spawn_stdio_mcp(std::string command, std::vector<std::string> args, McpEnv env,
                                          McpRegistryPtr registry = nullptr);
McpResult<McpJson> stdio_mcp_request(StdioMcpHandle& process, std::string method, McpJson params,
                                     std::chrono::milliseconds limit);
boost::asio::awaitable<void> stdio_mcp_notify(StdioMcpHandle& process, std::string method, McpJson params);
// Kills the group and reaps on the blocking pool (what the destructor does, awaited).
boost::asio::awaitable<void> release_stdio_mcp(StdioMcpHandle process);
// The child's pid (0 when none).
std::uint32_t stdio_mcp_pid(const StdioMcpHandle& process);

// ---- HTTP ----
struct McpHttpAnswer {
  McpJson result;
  std::optional<std::string> session_id;
};
McpResult<McpHttpAnswer> http_mcp_request(std::shared_ptr<core::HttpClient> client, std::string url, std::string method,
                                          McpJson params, McpHeaderList headers,
                                          std::optional<std::chrono::milliseconds> limit);
boost::asio::awaitable<void> http_mcp_notify(std::shared_ptr<core::HttpClient> client, std::string url,
                                             std::string method, McpJson params, McpHeaderList headers);
// The same two on the calling thread (they block): a session sends its exchanges in one job.
std::expected<McpHttpAnswer, McpError> http_mcp_request_blocking(core::HttpClient& client, const std::string& url,
                                                                 const std::string& method, McpJson params,
                                                                 const McpHeaderList& headers,
                                                                 std::optional<std::chrono::milliseconds> limit);
void http_mcp_notify_blocking(core::HttpClient& client, const std::string& url, const std::string& method,
                              McpJson params, const McpHeaderList& headers);
McpHeaderList headers_with_session(const McpHeaderList& headers, const std::optional<std::string>& session_id);

// ---- sessions ----
McpResult<std::vector<McpTool>> list_tools_stdio(std::string command, std::vector<std::string> args, McpEnv env,
                                                 McpRegistryPtr registry = nullptr);
McpResult<std::vector<McpTool>> list_tools_http(std::shared_ptr<core::HttpClient> client, std::string url,
                                                McpHeaderList headers);
McpResult<std::vector<McpTool>> list_mcp_server_tools(McpRegistryPtr registry, std::string id);
McpResult<McpJson> call_mcp_server_tool(McpRegistryPtr registry, std::string id, std::string tool, McpJson arguments);

// ---- headers and tokens of saved HTTP servers ----
struct McpOAuthToken {
  std::string access_token;
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string resource;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> scope;
  friend bool operator==(const McpOAuthToken&, const McpOAuthToken&) = default;
};
struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> scope;
};
std::string mcp_oauth_token_json(const McpOAuthToken& token);
std::expected<McpOAuthToken, std::string> read_mcp_oauth_token(std::string_view text);
std::expected<OAuthTokenResponse, std::string> read_oauth_token_response(std::string_view text);

McpOAuthToken build_mcp_oauth_token(const OAuthTokenResponse& response, std::optional<std::string> fallback_refresh,
                                    std::string token_url, std::string client_id, std::string resource,
                                    std::optional<std::string> client_secret);
McpResult<std::optional<McpOAuthToken>> load_mcp_oauth_token(McpRegistryPtr registry, std::string id);
McpResult<void> save_mcp_oauth_token(McpRegistryPtr registry, std::string id, McpOAuthToken token);
// Stored header values plus the bearer, refreshed (once per server at a time) within 60 s of expiry.
McpResult<McpHeaderList> mcp_auth_headers(McpRegistryPtr registry, McpServerConfig server);

// A URL for a log line: no user, password, query or fragment.
std::string mcp_url_for_log(std::string_view url);

}  // namespace vistrel::connect
