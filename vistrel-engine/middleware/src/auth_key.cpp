#include "vistrel/engine/middleware/auth_key.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/secret_store.hpp"

namespace vistrel::engine::middleware {

namespace asio = boost::asio;

ApiKeySources process_api_key_sources() {
  return ApiKeySources{core::process_env_reader(), core::default_data_dir(), core::home_dir_or_tmp()};
}

asio::awaitable<std::expected<std::shared_ptr<secrets::SecretStore>, secrets::SecretsError>> open_api_key_secret_store(
    std::filesystem::path data_dir, core::EnvReader env) {
  db::PoolOptions o;
  o.path = (data_dir / "db.sqlite").string();
  o.open.create = true;
  o.max_connections = 1;
  o.name = "api-key-store";
  auto pool = co_await db::ConnectionPool::create(std::move(o));
  if (!pool)
    co_return std::unexpected(secrets::SecretsError::make(secrets::SecretsErrorKind::database,
                                                          "opening the secret store database", pool.error().message));
  // A keychain failure leaves the store without its key; it still opens.
  auto key = secrets::secret_store_key(data_dir, false, env);
  secrets::StoreKey store_key = key ? std::move(*key) : secrets::StoreKey{std::nullopt, secrets::PlainSecrets::refused};
  auto store = co_await secrets::SecretStore::open(std::move(*pool), std::move(store_key));
  co_return store;
}

namespace {
std::optional<std::string> legacy_token(const std::filesystem::path& home) {
  std::ifstream in(home / ".vistrel" / "auth.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = core::parse_json(ss.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("token");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  auto token = it->get<std::string>();
  if (token.empty()) return std::nullopt;
  return token;
}
}  // namespace

asio::awaitable<std::optional<std::string>> resolve_api_auth_key() {
  co_return co_await resolve_api_auth_key(process_api_key_sources());
}

asio::awaitable<std::optional<std::string>> resolve_api_auth_key(ApiKeySources sources) {
  for (std::string_view name : {"VISTREL_API_KEY", "VISTREL_LOCAL_API_KEY", "VISTREL_API_AUTH_KEY"}) {
    auto v = sources.env ? sources.env(name) : std::nullopt;
    if (v && !v->empty() && core::is_valid_utf8(*v)) co_return v;
  }
  auto store = co_await open_api_key_secret_store(sources.data_dir, sources.env);
  if (store) {
    auto stored = co_await (*store)->get(std::string(kApiKeySecretName));
    if (stored && *stored && !(*stored)->empty()) {
      std::string text((*stored)->begin(), (*stored)->end());
      if (core::is_valid_utf8(text)) co_return text;
    }
  }
  co_return legacy_token(sources.home);
}

}  // namespace vistrel::engine::middleware
