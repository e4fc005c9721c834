#pragma once
// OAuth sign-in of HTTP MCP servers: discovery (protected-resource, then authorization-server
// metadata), dynamic client registration, PKCE S256, the pending record in the secret store
// ("mcp-oauth-pending:<state>", 900 s) and the code exchange at the callback.
#include <string>
#include <vector>

#include "vistrel/connect/mcp/client.hpp"
#include "vistrel/core/small_helpers.hpp"

namespace vistrel::connect {

inline constexpr std::int64_t kMcpPendingLifetime = 900;

struct McpOAuthStart {
  std::string auth_url;
  std::string state;
};

// Starting removes pending records older than the lifetime.
McpResult<McpOAuthStart> start_mcp_oauth(McpRegistryPtr registry, McpServerConfig server, McpHeaderList headers,
                                         std::string redirect_uri, bool create);
// `expected_server_id`: the callback's path id; a pending record of another server is refused
// before anything is exchanged or stored (kind server_mismatch). Returns the server id.
McpResult<std::string> complete_mcp_oauth(McpRegistryPtr registry, std::string state, std::string code,
                                          std::optional<std::string> expected_server_id = std::nullopt);

struct OAuthMetadataDocument {
  std::string url;
  std::string body;
};
McpResult<OAuthMetadataDocument> fetch_oauth_metadata(std::shared_ptr<core::HttpClient> client,
                                                      std::vector<std::string> urls);
std::expected<std::vector<std::string>, McpError> protected_resource_metadata_urls(std::string_view server_url);
std::expected<std::vector<std::string>, McpError> authorization_server_metadata_urls(std::string_view issuer,
                                                                                     std::string_view server_url);

// Randomness and encodings of the flow.
std::string base64url_unpadded(std::string_view bytes);
std::string pkce_challenge(std::string_view verifier);
std::string new_oauth_state();    // 171 characters
std::string new_code_verifier();  // 43 characters
// Form encoding of one value (a blank becomes "+"): the core's.
using core::form_encode;

}  // namespace vistrel::connect
