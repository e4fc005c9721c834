#pragma once
// How command-line clients find the local API key, and the secret store it lives in.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/secrets/error.hpp"

namespace vistrel::secrets {
class SecretStore;
}

namespace vistrel::engine::middleware {

inline constexpr std::string_view kApiKeySecretName = "api_auth_key";

struct ApiKeySources {
  core::EnvReader env;
  std::filesystem::path data_dir;  // holds "db.sqlite"
  std::filesystem::path home;      // holds ".vistrel/auth.json", the legacy token file
};
// The process environment, the default data folder and the home folder.
ApiKeySources process_api_key_sources();

// VISTREL_API_KEY, VISTREL_LOCAL_API_KEY, VISTREL_API_AUTH_KEY (set, non-empty, UTF-8), then the
// store entry, then the legacy token file. Every failure just moves on; may find nothing.
boost::asio::awaitable<std::optional<std::string>> resolve_api_auth_key();
boost::asio::awaitable<std::optional<std::string>> resolve_api_auth_key(ApiKeySources sources);

// The data folder's secret store on "<data_dir>/db.sqlite", created when missing (opened by
// path, so no character of the folder's name is read as an option). Without a store key the
// store opens unsealed; the pool or table error is returned.
boost::asio::awaitable<std::expected<std::shared_ptr<secrets::SecretStore>, secrets::SecretsError>>
open_api_key_secret_store(std::filesystem::path data_dir, core::EnvReader env = core::process_env_reader());

}  // namespace vistrel::engine::middleware
